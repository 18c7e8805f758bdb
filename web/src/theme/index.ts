export { ThemeProvider, THEME_STORAGE_KEY } from "./ThemeProvider";
export { useTheme } from "./useTheme";
export { ThemeToggle } from "./ThemeToggle";
export { LanguageSwitcher } from "./LanguageSwitcher";
export type { ThemeChoice, ResolvedTheme } from "./themeContext";
