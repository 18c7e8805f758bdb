import i18next, { type i18n as I18n, type InitOptions } from "i18next";
import { initReactI18next } from "react-i18next";
import en from "../../public/locales/en/common.json";
import zh from "../../public/locales/zh/common.json";

async function createInstance(options: InitOptions): Promise<I18n> {
  const instance = i18next.createInstance();
  await instance.use(initReactI18next).init({
    interpolation: { escapeValue: false },
    showSupportNotice: false,
    ...options,
  } as Parameters<I18n["init"]>[0]);
  return instance;
}

// An in-memory i18n instance with the real common texts, for component tests.
export function createTestI18n(lng = "en"): Promise<I18n> {
  return createInstance({
    lng,
    fallbackLng: "en",
    supportedLngs: ["en", "zh"],
    nonExplicitSupportedLngs: true,
    load: "languageOnly",
    ns: ["common"],
    defaultNS: "common",
    resources: { en: { common: en }, zh: { common: zh } },
  });
}

// One page's namespace with its real texts, in English until a test changes the language.
// No fallback: a Chinese text missing from the locale shows as its key.
export function createPageI18n(ns: string, texts: { en: object; zh?: object }): Promise<I18n> {
  const resources: Record<string, Record<string, object>> = { en: { [ns]: texts.en } };
  if (texts.zh) resources.zh = { [ns]: texts.zh };
  return createInstance({ lng: "en", ns: [ns], defaultNS: ns, resources });
}
