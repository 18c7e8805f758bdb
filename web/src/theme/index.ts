export { ThemeProvider, THEME_STORAGE_KEY } from "./ThemeProvider";
export { useTheme } from "./use-theme";
export { ThemeToggle } from "./ThemeToggle";
export { LanguageSwitcher } from "./LanguageSwitcher";
export type { ThemeChoice, ResolvedTheme } from "./theme-context";
