import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { ThemeContext, type ResolvedTheme, type ThemeChoice } from "./themeContext";

export const THEME_STORAGE_KEY = "theme";
const DARK_QUERY = "(prefers-color-scheme: dark)";

export interface ThemeProviderProps {
  children?: ReactNode;
  attribute?: "class";
  defaultTheme?: string;
  enableSystem?: boolean;
  disableTransitionOnChange?: boolean;
  storageKey?: string;
}

const CHOICES: ReadonlySet<string> = new Set<ThemeChoice>(["light", "dark", "system"]);

function readChoice(word: string | null | undefined, fallback: string): string {
  if (typeof word === "string" && CHOICES.has(word)) return word;
  return CHOICES.has(fallback) ? fallback : "system";
}

// One class token: what classList.add takes without throwing (no white space, not empty).
const ONE_CLASS = /^[^\t\n\f\r ]+$/;

// Another stored word (an older page's, a hand-edited one) goes on the root as it is, where no
// rule matches it; one that is no single class (empty, or holding a space, which made
// classList.add throw at every start) counts as none stored.
function readStored(key: string, fallback: string): string {
  try {
    const word = window.localStorage.getItem(key);
    return word !== null && !CHOICES.has(word) && ONE_CLASS.test(word) ? word : readChoice(word, fallback);
  } catch {
    return readChoice(null, fallback);
  }
}

function systemPrefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia(DARK_QUERY).matches;
}

export function resolveTheme(theme: string, system: ResolvedTheme, enableSystem = true): string {
  if (theme === "system") return enableSystem ? system : "light";
  return theme;
}

function applyToRoot(resolved: string, previous: string, disableTransition: boolean) {
  const root = document.documentElement;
  let restore: (() => void) | undefined;
  if (disableTransition) {
    const style = document.createElement("style");
    style.textContent = "*,*::before,*::after{transition:none!important}";
    document.head.appendChild(style);
    restore = () => {
      window.getComputedStyle(document.body);
      setTimeout(() => style.remove(), 1);
    };
  }
  // Exactly one theme class: the word put there before goes too, whatever it was.
  root.classList.remove("light", "dark");
  if (previous) root.classList.remove(previous);
  if (resolved) root.classList.add(resolved);
  root.style.colorScheme = resolved === "light" || resolved === "dark" ? resolved : "";
  restore?.();
}

export function ThemeProvider({
  children,
  defaultTheme = "system",
  enableSystem = true,
  disableTransitionOnChange = false,
  storageKey = THEME_STORAGE_KEY,
}: ThemeProviderProps) {
  const [theme, setThemeState] = useState(() => readStored(storageKey, defaultTheme));
  const [systemTheme, setSystemTheme] = useState<ResolvedTheme>(() => (systemPrefersDark() ? "dark" : "light"));

  useEffect(() => {
    if (typeof window.matchMedia !== "function") return;
    const query = window.matchMedia(DARK_QUERY);
    const onChange = () => setSystemTheme(query.matches ? "dark" : "light");
    query.addEventListener("change", onChange);
    return () => query.removeEventListener("change", onChange);
  }, []);

  const resolvedTheme = resolveTheme(theme, systemTheme, enableSystem);

  // After render, so the page's start-up loader always shows in the light palette.
  const applied = useRef("");
  useEffect(() => {
    applyToRoot(resolvedTheme, applied.current, disableTransitionOnChange);
    applied.current = resolvedTheme;
  }, [resolvedTheme, disableTransitionOnChange]);

  const setTheme = useCallback(
    (chosen: string) => {
      const next = readChoice(chosen, defaultTheme);
      try {
        window.localStorage.setItem(storageKey, next);
      } catch {
        // The choice then holds for this run only.
      }
      setThemeState(next);
    },
    [storageKey, defaultTheme],
  );

  const value = useMemo(() => ({ theme, setTheme, resolvedTheme, systemTheme }), [theme, setTheme, resolvedTheme, systemTheme]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}
