// Texts that read the same in every language, so they are not in the locale files, keyed by
// where they are used: the crash page's (drawn when the page itself failed, perhaps before its
// translations were read), the language switcher's name, which a reader of either language must
// find, and the texts the system fixes in one language. Each carries its language, which it is
// drawn with, so a screen reader reads it as what it is.
import type { Shown } from "./shown";

declare const fixed: unique symbol;
export type FixedText = { readonly text: string; readonly lang: "en" | "zh"; readonly [fixed]: true };

const en = (text: string) => ({ text, lang: "en" }) as FixedText;
const zh = (text: string) => ({ text, lang: "zh" }) as FixedText;
// For the fixed texts of one page, kept in a module beside this one so that the start-up chunk
// does not carry them.
export const fixedIn = { en, zh } as const;

// A fixed text as the sentence around outside values (outsideSentence): its words, then each
// value after a space.
export const fixedSentence =
  (text: FixedText) =>
  (values: Record<string, string>): Shown =>
    [text.text, ...Object.values(values)].join(" ") as Shown;

// Only this file and its page modules (fixedIn) make one (the brand), so its shape tells it
// from an element.
export const isFixedText = (value: unknown): value is FixedText => typeof value === "object" && value !== null && "lang" in value && "text" in value;

export const fixedTexts = {
  crash: {
    title: zh("页面正如流星般坠落..."),
    message: zh("抱歉，应用程序遇到了意外错误。"),
    home: zh("返回首页"),
    reload: zh("刷新页面"),
    code: en("Error Code: 500 | System Crash"),
  },
  language: { switch: en("Switch Language"), en: en("English"), zh: zh("中文") },
  theme: { light: en("Light"), dark: en("Dark"), system: en("System") },
  dialog: { close: en("Close") },
  // The help dialog's contact entries, fixed at build time.
  help: { email: en("E-mail"), feedback: en("Feedback") },
  update: {
    installing: en("Updating..."),
    failed: en("Update failed"),
    failedDescription: en("Please try again later."),
    succeeded: en("Update success"),
    available: en("New update available"),
    clickToInstall: en("Click to download and restart."),
    action: en("Update"),
  },
  log: { copy: en("Copy"), copied: en("Copied"), copyFailed: en("Copy failed") },
  history: { unknownError: en("Unknown error"), errorDetail: en("error-detail") },
  signIn: {
    stateMismatch: zh("登录状态校验失败，请重试登录"),
    sessionExpired: zh("登录会话已过期，请重新发起登录"),
    codeRequired: zh("未获取到授权 code，请重新登录"),
    codeNotInUrl: zh("输入的 URL 不包含授权 code，请使用登录完成后的回调地址"),
    networkError: zh("网络异常，换取 token 失败"),
    tokenExchangeFailed: zh("授权码无效或已过期，请重新登录"),
  },
} as const;
