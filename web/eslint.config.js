// Lint rules for the front end: the TypeScript checks (those that read types on the page's own
// sources), and the React hooks rules (call order, effect dependencies).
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
// What a place draws: the value itself, or a literal one step inside it (either side of a
// choice, the default after || or ??, a part joined with +).
const drawn = (place, value, message) =>
  [
    `${place} > ${value}`,
    `${place} > ConditionalExpression > ${value}.consequent`,
    `${place} > ConditionalExpression > ${value}.alternate`,
    `${place} > LogicalExpression > ${value}.right`,
    `${place} > BinaryExpression[operator="+"] > ${value}`,
  ].map((selector) => ({ selector, message }));
const LITERAL_TEXTS = [`Literal[value=${LETTERS}]`, "TemplateLiteral"];
const ANY_LITERAL = ["Literal", "TemplateLiteral"];
const each = (place, values, message) => values.flatMap((value) => drawn(place, value, message));
const PAGE = "A text on the page comes from the locale files.";
const NAMED = "A label, title, placeholder or alt comes from the locale files.";
const TOASTED = "A toast's text comes from the locale files.";
const OUTSIDE_DRAWN = `JSXOpeningElement[name.name=/^(OutsideText|EllipsisName)$/] > JSXAttribute[name.name=/^(text|name)$/]`;
const OUTSIDE_OWN = "Outside text is a value from outside; the page's own words come from the locale files.";
export { storedStateRules };
export const localeTextRules = [
  { selector: `JSXText[value=${LETTERS}]`, message: PAGE },
  ...each("JSXElement > JSXExpressionContainer", LITERAL_TEXTS, PAGE),
  { selector: `JSXAttribute[name.name=${NAMED_BY}] > Literal[value=${LETTERS}]`, message: NAMED },
  ...each(`JSXAttribute[name.name=${NAMED_BY}] > JSXExpressionContainer`, LITERAL_TEXTS, NAMED),
  ...each(TOAST, ANY_LITERAL, TOASTED),
  ...each(`${TOAST} > ArrowFunctionExpression`, LITERAL_TEXTS, TOASTED),
  ...each(`${TOAST} Property[key.name=/^(description|label)$/]`, ANY_LITERAL, TOASTED),
  // Translated when raised, a toast keeps the language of that moment: it translates at draw time.
  { selector: `${TOAST} > CallExpression:matches([callee.name="t"], [callee.property.name="t"])`, message: "Give the toast a function that translates: () => t(...)." },
  ...[
    `CallExpression[callee.name="errorText"] > Literal[value=${LETTERS}]:nth-child(2)`,
    `CallExpression[callee.name="errorText"] > TemplateLiteral:nth-child(2)`,
    ...LITERAL_TEXTS.flatMap((value) => [
      `CallExpression[callee.name="errorText"] > ConditionalExpression:nth-child(2) > ${value}.consequent`,
      `CallExpression[callee.name="errorText"] > ConditionalExpression:nth-child(2) > ${value}.alternate`,
      `CallExpression[callee.name="errorText"] > LogicalExpression:nth-child(2) > ${value}.right`,
    ]),
  ].map((selector) => ({ selector, message: "A fallback text comes from the locale files." })),
  ...each(`AssignmentExpression[left.object.name="document"][left.property.name="title"]`, LITERAL_TEXTS, "The window's title comes from the locale files."),
  // The components that draw outside text take a value from outside, never the page's words.
  ...[`${OUTSIDE_DRAWN} > Literal[value=${LETTERS}]`].map((selector) => ({ selector, message: OUTSIDE_OWN })),
  ...each(`${OUTSIDE_DRAWN} > JSXExpressionContainer`, LITERAL_TEXTS, OUTSIDE_OWN),
  // outside() names a value the page did not write (a name, a native failure's words): a
  // literal given to it is the page's own text, which would reach the page untranslated.
  ...each(`CallExpression[callee.name="outside"]`, LITERAL_TEXTS, "outside() is for values from outside; the page's own words come from the locale files."),
  // A default text in a t call is a literal that reaches the page typed as translated.
  ...each(`CallExpression Property[key.name="defaultValue"]`, LITERAL_TEXTS, "A text on the page comes from the locale files, not a defaultValue."),
  {
    selector: `CallExpression:matches([callee.name=/^(alert|confirm|prompt)$/], [callee.object.name="window"][callee.property.name=/^(alert|confirm|prompt)$/])`,
    message: "The engine's own dialogs speak its language: use the page's Dialog.",
  },
];

// A persisted store reads what local storage gave back (an older page's state, a hand-edited
// one) through the records reader in its merge, before the first render meets it.
const storedStateRules = [
  {
    selector: `CallExpression[callee.name="persist"] > ObjectExpression:not(:has(Property[key.name="merge"]))`,
    message: "A persisted store reads its stored state in merge (see @/bridge/records).",
  },
];

// No value of type any flows on unread: JSON.parse, a reply's json() and a cast to any give
// any, which the type checker lets through where unknown would stop it.
export const noUnsafeRules = {
  "@typescript-eslint/no-explicit-any": "error",
  "@typescript-eslint/no-unsafe-argument": "error",
  "@typescript-eslint/no-unsafe-assignment": "error",
  "@typescript-eslint/no-unsafe-call": "error",
  "@typescript-eslint/no-unsafe-member-access": "error",
  "@typescript-eslint/no-unsafe-return": "error",
};

export default tseslint.config(
  // The lint tests write their sources under src/test/lint/fixture-* while they run.
  { ignores: ["dist", "node_modules", "src/test/lint/fixture-*"] },
  {
    files: ["**/*.{ts,tsx}"],
    extends: [js.configs.recommended, ...tseslint.configs.recommended, reactHooks.configs.flat.recommended],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules: {
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
      // Only says which components the React Compiler would leave alone; we do not run it.
      "react-hooks/incompatible-library": "off",
      // Toasts go through the page's own wrapper, which shows their texts as outside text, and
      // translations through the page's own hook, whose t gives the type that components draw.
      "no-restricted-imports": [
        "error",
        {
          paths: [
            { name: "sonner", message: "Use @/components/ui/sonner." },
            { name: "react-i18next", importNames: ["useTranslation"], message: "Use useShown from @/hooks/useShown." },
          ],
        },
      ],
    },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/**/*.test.{ts,tsx}", "src/test/**"],
    languageOptions: { parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname } },
    rules: {
      ...noUnsafeRules,
      "no-restricted-syntax": ["error", ...localeTextRules, ...storedStateRules],
      // The page's own failures are errors: a bare text thrown is then always the channel's
      // refusal, the one bare text errorText shows.
      "no-throw-literal": "error",
      "prefer-promise-reject-errors": "error",
    },
  },
  { files: ["src/components/ui/sonner.tsx", "src/hooks/useShown.ts"], rules: { "no-restricted-imports": "off" } },
);
