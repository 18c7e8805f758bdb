// The page's one localisation instance: English and Chinese, the language detected once at
// start, the choice kept in local storage, namespaces fetched on demand.
import i18next, { type i18n as I18n } from "i18next";
import { initReactI18next } from "react-i18next";

export const SUPPORTED_LANGUAGES = ["en", "zh"] as const;
export type Language = (typeof SUPPORTED_LANGUAGES)[number];
export const FALLBACK_LANGUAGE: Language = "en";
export const DEFAULT_NAMESPACE = "common";
export const LOAD_PATH = "/locales/{{lng}}/{{ns}}.json";
export const LANGUAGE_STORAGE_KEY = "ombrix_language";

// No language cookie: the web view keeps no cookies for the page's own scheme (it is no
// network scheme, so document.cookie stays empty), and a cookie that never exists can
// neither be read nor written. The choice lives in local storage alone.
export const DETECTION_ORDER = ["querystring", "localStorage", "navigator", "htmlTag", "path", "subdomain"];

export const i18n: I18n = i18next.createInstance();

// The document's language follows the texts', so that a screen reader reads Chinese as Chinese:
// the supported language a code loads (zh-TW loads zh), else the fallback.
function followLanguage(code: string | undefined) {
  const base = (code ?? "").toLowerCase().split("-")[0];
  document.documentElement.lang = (SUPPORTED_LANGUAGES as readonly string[]).includes(base) ? base : FALLBACK_LANGUAGE;
}

const setUps = new WeakMap<I18n, Promise<void>>();

// Starts the set-up and returns at once; views wait for their texts through the hook. The
// promise settles once the first texts have loaded (or failed to).
export function initI18n(instance: I18n = i18n): Promise<unknown> {
  instance.on("languageChanged", followLanguage);
  let texts: Promise<unknown> = Promise.resolve();
  const setUp = import("./i18nPlugins").then(
    ({ HttpBackend, LanguageDetector }) => {
      texts = instance
        .use(HttpBackend)
        .use(LanguageDetector)
        .use(initReactI18next)
        .init({
          supportedLngs: [...SUPPORTED_LANGUAGES],
          nonExplicitSupportedLngs: true,
          load: "languageOnly",
          fallbackLng: FALLBACK_LANGUAGE,
          ns: [DEFAULT_NAMESPACE],
          defaultNS: DEFAULT_NAMESPACE,
          // Views render texts as plain text, never as markup.
          interpolation: { escapeValue: false },
          debug: false,
          // A missing or broken file is not worth many attempts: a short, growing back-off.
          maxRetries: 3,
          retryTimeout: 250,
          backend: { loadPath: LOAD_PATH },
          detection: {
            order: DETECTION_ORDER,
            lookupQuerystring: "lng",
            lookupLocalStorage: LANGUAGE_STORAGE_KEY,
            caches: ["localStorage"],
          },
          react: { useSuspense: true },
        })
        .catch(() => undefined);
    },
    (error) => console.error("localisation set-up failed:", error),
  );
  setUps.set(instance, setUp);
  return setUp.then(() => texts);
}

// Settles once initI18n has set the instance up (its texts may still be loading): the views'
// hooks and the route loaders need it in place. At once for an instance never set up.
export function i18nSetUp(instance: I18n = i18n): Promise<void> {
  return setUps.get(instance) ?? Promise.resolve();
}

// Loads namespaces for the current language's resolution list; never rejects.
export async function loadNamespaces(namespaces: string[], instance: I18n = i18n): Promise<void> {
  try {
    await i18nSetUp(instance);
    await instance.loadNamespaces(namespaces);
  } catch {
    // A namespace that failed shows its keys; the route still renders.
  }
}
