// What the lint rule tests import from the lint settings.
export const localeTextRules: { selector: string; message: string }[];
export const storedStateRules: { selector: string; message: string }[];
export const noUnsafeRules: Record<string, "error">;
declare const config: unknown;
export default config;
