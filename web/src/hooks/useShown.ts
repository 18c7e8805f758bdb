import { useTranslation } from "react-i18next";
import type { Shown, ShownTranslate } from "@/i18n/shown";

type Options = Parameters<typeof useTranslation>[1];

// The page's translation hook: react-i18next's, whose t gives what components draw.
export function useShown(namespace?: string, options?: Options) {
  const { t, i18n, ready } = useTranslation(namespace, options);
  return { t: t as unknown as ShownTranslate, i18n, ready };
}

// A translation function the page holds outside a component (i18n.t), as the page's own.
export const shownTranslate = (translate: (key: string, options?: Record<string, unknown>) => string): ShownTranslate =>
  ((key: string | string[], options?: Record<string, unknown>) => translate(key as string, options) as Shown) as ShownTranslate;
