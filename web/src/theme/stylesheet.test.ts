import { readFileSync } from "node:fs";
import { resolve } from "node:path";

const css = readFileSync(resolve(process.cwd(), "src/index.css"), "utf8");

describe("style sheet", () => {
  it("ends the monospace stack in a generic family", () => {
    const stack = /--font-mono:\s*([^;]+);/.exec(css)?.[1] ?? "";
    expect(stack.split(",").map((s) => s.trim()).at(-1)).toBe("monospace");
  });

  it("binds dark rules to the class on the root element", () => {
    expect(css).toMatch(/@custom-variant dark \(&:is\(\.dark \*\)\);/);
    expect(css).not.toMatch(/prefers-color-scheme/);
  });
});
