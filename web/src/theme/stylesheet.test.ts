import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const css = readFileSync(fileURLToPath(new URL("../index.css", import.meta.url)), "utf8");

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
