import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ESLint } from "eslint";
import tseslint from "typescript-eslint";
import { afterAll, describe, expect, it } from "vitest";
import { noUnsafeRules } from "../../../eslint.config.js";

// The rules that keep a value of type any from flowing on unread, run with types on small
// sources in a folder of their own, typed by the page's strict settings in a tsconfig beside them.
const folder = mkdtempSync(join(tmpdir(), "no-unsafe-"));
afterAll(() => rmSync(folder, { recursive: true, force: true }));
const compilerOptions = { target: "ES2022", lib: ["ES2023", "DOM"], module: "ESNext", moduleResolution: "bundler", strict: true, types: [], noEmit: true };
writeFileSync(join(folder, "tsconfig.json"), JSON.stringify({ compilerOptions, include: ["*.ts"] }));

const eslint = new ESLint({
  cwd: folder,
  overrideConfigFile: true,
  overrideConfig: [
    {
      files: ["**/*.ts"],
      languageOptions: {
        parser: tseslint.parser,
        parserOptions: { projectService: true, tsconfigRootDir: folder },
      },
      plugins: { "@typescript-eslint": tseslint.plugin as unknown as ESLint.Plugin },
      rules: noUnsafeRules,
    },
  ],
});

let count = 0;
async function problems(source: string): Promise<string[]> {
  const file = join(folder, `case${count++}.ts`);
  writeFileSync(file, source);
  const [result] = await eslint.lintFiles([file]);
  return result.messages.map((m) => m.ruleId ?? m.message);
}

describe("no value of type any flows on unread", () => {
  it.each([
    ["a field of parsed text", `export const f = (text: string): string => JSON.parse(text).name;`],
    ["parsed text handed on", `const take = (s: string) => s; export const f = (text: string) => take(JSON.parse(text));`],
    ["a reply's json() kept", `export async function f(r: Response) { const body = await r.json(); return body; }`],
    ["a cast to any", `export const f = (v: unknown) => (v as any).name;`],
  ])("refuses %s", async (_name, source) => {
    const found = await problems(source);
    expect(found.length).toBeGreaterThan(0);
    expect(found.every((rule) => rule.startsWith("@typescript-eslint/no-"))).toBe(true);
  }, 30_000);

  it("lets a parsed value typed unknown pass, read before use", async () => {
    const source = `export function f(text: string): string {
  const value: unknown = JSON.parse(text);
  return typeof value === "object" && value !== null && "name" in value && typeof value.name === "string" ? value.name : "";
}`;
    expect(await problems(source)).toEqual([]);
  }, 30_000);
});
