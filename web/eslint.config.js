// Lint rules for the front end: the TypeScript checks that need no type information, and the
// React hooks rules (call order, effect dependencies).
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

// Every text the user reads comes from the locale files: these find a literal where one is
// drawn or said. Letters only, so class names, test ids, keys and symbols ("-", "…") pass; a
// string given to the attributes and calls below is the user's to read, whatever it holds.
const NAMED_BY = "/^(aria-label|aria-description|aria-placeholder|aria-roledescription|aria-valuetext|title|placeholder|alt|label)$/";
const LETTERS = "/\\p{L}/u";
const TOAST = `CallExpression:matches([callee.name="toast"], [callee.object.name="toast"])`;
export { storedStateRules };
export const localeTextRules = [
  { selector: `JSXText[value=${LETTERS}]`, message: "A text on the page comes from the locale files." },
  { selector: `JSXElement > JSXExpressionContainer > :matches(Literal[value=${LETTERS}], TemplateLiteral)`, message: "A text on the page comes from the locale files." },
  { selector: `JSXAttribute[name.name=${NAMED_BY}] > Literal[value=${LETTERS}]`, message: "A label, title, placeholder or alt comes from the locale files." },
  { selector: `JSXAttribute[name.name=${NAMED_BY}] > JSXExpressionContainer > :matches(Literal[value=${LETTERS}], TemplateLiteral)`, message: "A label, title, placeholder or alt comes from the locale files." },
  { selector: `${TOAST} > :matches(Literal, TemplateLiteral)`, message: "A toast's text comes from the locale files." },
  { selector: `${TOAST} > ArrowFunctionExpression > :matches(Literal[value=${LETTERS}], TemplateLiteral)`, message: "A toast's text comes from the locale files." },
  { selector: `${TOAST} Property[key.name=/^(description|label)$/] > :matches(Literal, TemplateLiteral)`, message: "A toast's text comes from the locale files." },
  // Translated when raised, a toast keeps the language of that moment: it translates at draw time.
  { selector: `${TOAST} > CallExpression:matches([callee.name="t"], [callee.property.name="t"])`, message: "Give the toast a function that translates: () => t(...)." },
  { selector: `CallExpression[callee.name="errorText"] > Literal[value=${LETTERS}]:nth-child(2)`, message: "A fallback text comes from the locale files." },
];

// A persisted store reads what local storage gave back (an older page's state, a hand-edited
// one) through the records reader in its merge, before the first render meets it.
const storedStateRules = [
  {
    selector: `CallExpression[callee.name="persist"] > ObjectExpression:not(:has(Property[key.name="merge"]))`,
    message: "A persisted store reads its stored state in merge (see @/bridge/records).",
  },
];

export default tseslint.config(
  { ignores: ["dist", "node_modules"] },
  {
    files: ["**/*.{ts,tsx}"],
    extends: [js.configs.recommended, ...tseslint.configs.recommended, reactHooks.configs.flat.recommended],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules: {
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
      // Only says which components the React Compiler would leave alone; we do not run it.
      "react-hooks/incompatible-library": "off",
      // Toasts go through the page's own wrapper, which shows their texts as outside text.
      "no-restricted-imports": ["error", { paths: [{ name: "sonner", message: "Use @/components/ui/sonner." }] }],
    },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/**/*.test.{ts,tsx}", "src/test/**"],
    rules: {
      "no-restricted-syntax": ["error", ...localeTextRules, ...storedStateRules],
      // The page's own failures are errors: a bare text thrown is then always the channel's
      // refusal, the one bare text errorText shows.
      "no-throw-literal": "error",
      "prefer-promise-reject-errors": "error",
    },
  },
  { files: ["src/components/ui/sonner.tsx"], rules: { "no-restricted-imports": "off" } },
);
