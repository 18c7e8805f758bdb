// The file backend and the language detector: wanted once, at the set-up, so they load in a
// chunk of their own rather than with the start-up one.
export { default as LanguageDetector } from "i18next-browser-languagedetector";
export { default as HttpBackend } from "i18next-http-backend";
