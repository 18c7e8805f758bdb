import { createContext } from "react";

export type ThemeChoice = "light" | "dark" | "system";
export type ResolvedTheme = "light" | "dark";

export interface ThemeContextValue {
  /** The stored choice as read: one of the three, or another stored word that is one class. */
  theme: string;
  setTheme(theme: string): void;
  /** The word put on the root element: the system's theme for "system". */
  resolvedTheme: string;
  systemTheme: ResolvedTheme;
}

export const ThemeContext = createContext<ThemeContextValue | null>(null);
