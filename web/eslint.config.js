// Lint rules for the front end: the TypeScript checks that need no type information, and the
// React hooks rules (call order, effect dependencies).
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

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
  { files: ["src/components/ui/sonner.tsx"], rules: { "no-restricted-imports": "off" } },
);
