import i18next, { type i18n as I18n } from "i18next";
import { initReactI18next } from "react-i18next";
import en from "../../public/locales/en/common.json";
import zh from "../../public/locales/zh/common.json";

// An in-memory i18n instance with the real common texts, for component tests.
export async function createTestI18n(lng = "en"): Promise<I18n> {
  const instance = i18next.createInstance();
  await instance.use(initReactI18next).init({
    lng,
    fallbackLng: "en",
    supportedLngs: ["en", "zh"],
    nonExplicitSupportedLngs: true,
    load: "languageOnly",
    ns: ["common"],
    defaultNS: "common",
    resources: { en: { common: en }, zh: { common: zh } },
    interpolation: { escapeValue: false },
    showSupportNotice: false,
  } as Parameters<I18n["init"]>[0]);
  return instance;
}
