import { Linter } from "eslint";
import tseslint from "typescript-eslint";
import { describe, expect, it } from "vitest";
import { localeTextRules, storedStateRules } from "../../../eslint.config.js";

// The rule that keeps every text the user reads in the locale files, run on small sources.
const linter = new Linter({ configType: "flat" });
const config: Linter.Config[] = [
  {
    files: ["**/*.tsx"],
    languageOptions: { parser: tseslint.parser as Linter.Parser, parserOptions: { ecmaFeatures: { jsx: true } } },
    rules: { "no-restricted-syntax": ["error", ...localeTextRules] },
  },
];
const problems = (source: string) => linter.verify(source, config, "fixture.tsx").map((m) => m.message);

describe("texts come from the locale files", () => {
  it.each([
    ["a text child", `const a = <p>Copied</p>;`],
    ["a Chinese text child", `const a = <p>复制</p>;`],
    ["a literal child in braces", `const a = <p>{"Update"}</p>;`],
    ["a label", `const a = <button aria-label="error-detail" />;`],
    ["a title in braces", `const a = <span title={"Open"} />;`],
    ["a placeholder template", "const a = <input placeholder={`Search ${x}`} />;"],
    ["an alt", `const a = <img alt="Logo" />;`],
    ["a toast's title", `toast.error("Update failed");`],
    ["a toast's drawn title", `toast.success(() => "Copied");`],
    ["a toast's description", `toast.error(() => t("a"), { description: "Please try again later." });`],
    ["a toast's action", `toast(() => t("a"), { action: { label: "Update", onClick } });`],
    ["a toast translated when raised", `toast.success(t("toast.deleted"));`],
    ["a fallback text", `const a = errorText(error, "unknown error");`],
    // A literal one step inside what is drawn: a choice, a default, a joined text.
    ["a choice in a child", `const a = <p>{done ? "Done" : t("x")}</p>;`],
    ["a choice in a label", `const a = <button aria-label={open ? t("x") : "Close"} />;`],
    ["a default in a child", `const a = <p>{name || "Unknown"}</p>;`],
    ["a joined child", `const a = <p>{"Page " + page}</p>;`],
    ["a choice in a toast", `toast.error(failed ? "Update failed" : t("x"));`],
    ["a choice in a drawn toast", `toast.error(() => (failed ? t("x") : "Update failed"));`],
    ["a default fallback", `const a = errorText(error, fallback || "unknown error");`],
    ["the window's title", `document.title = "Workbench";`],
    ["a native dialog", `if (confirm("Delete it?")) remove();`],
    ["a default text in a t call", `const a = <p>{t("save", { defaultValue: "Save" })}</p>;`],
    ["an outside text's text", `const a = <OutsideText text="Unknown" />;`],
    ["an ellipsis name's name in braces", `const a = <EllipsisName name={"Untitled"} />;`],
    // outside() names a value the page did not write; a literal is the page's own.
    ["a literal named outside text", `toast.error(outside("Update failed"));`],
    ["a template named outside text", "const a = <p>{outside(`Saved ${name}`)}</p>;"],
    ["a choice named outside text", `const a = outside(done ? "Done" : name);`],
  ])("refuses %s", (_name, source) => {
    expect(problems(source)).toHaveLength(1);
  });

  it.each([
    ["class names, test ids, keys and slots", `const a = <div className="flex gap-2" data-testid="row" data-slot="error-detail" key="k" role="button" />;`],
    ["a decorative image", `const a = <img alt="" src="/icon.png" />;`],
    ["symbols", `const a = <p>- … | {"·"}</p>;`],
    ["translated texts", `const a = <button aria-label={t("error_detail")} title={t("x")}>{t("copy")}</button>;`],
    ["a toast that translates when drawn", `toast.error(() => t("toast.load_failed"), { id, description: () => t("b") });`],
    ["outside text in a toast", `toast.error(errorText(error));`],
    ["a fallback from the page", `const a = errorText(error, "");`],
    ["outside values drawn as outside text", `const a = <><OutsideText text={row.path} /><EllipsisName name={row.title} /><Fixed text={fixedTexts.log.copy} /></>;`],
    ["an empty outside text and an outside value", `const a = [outside(""), outside(error.path), outside(7.1)];`],
    ["a choice of class names and keys", `const a = <p className={on ? "bg-red-600" : "bg-muted"}>{t(done ? "state.done" : "state.open")}</p>;`],
    ["a comparison in a choice", `const a = <p>{stage === "ready" ? t("a") : t("b")}</p>;`],
    ["a class choice inside a mapped row", `const a = <ul>{rows.map((r) => <li className={r.on ? "font-bold" : "font-normal"}>{r.name}</li>)}</ul>;`],
  ])("lets %s pass", (_name, source) => {
    expect(problems(source)).toEqual([]);
  });
});

describe("a persisted store reads what it stored", () => {
  const stored = (source: string) =>
    linter.verify(source, [{ files: ["**/*.tsx"], languageOptions: { parser: tseslint.parser as Linter.Parser }, rules: { "no-restricted-syntax": ["error", ...storedStateRules] } }], "fixture.tsx");
  it("refuses a store without merge, and lets one with it pass", () => {
    expect(stored(`create()(persist((set) => ({}), { name: "x", storage }));`)).toHaveLength(1);
    expect(stored(`create()(persist((set) => ({}), { name: "x", storage, merge: (s, c) => read(s, c) }));`)).toEqual([]);
  });
});
