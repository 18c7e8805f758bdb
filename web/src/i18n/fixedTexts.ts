// Texts that read the same in every language, so they are not in the locale files: the crash
// page's (it is drawn when the page itself failed, perhaps before its translations were read) and
// the language switcher's name, which a reader of either language must find.
export const fixedTexts = {
  crashTitle: "页面正如流星般坠落...",
  crashMessage: "抱歉，应用程序遇到了意外错误。",
  crashHome: "返回首页",
  crashReload: "刷新页面",
  crashCode: "Error Code: 500 | System Crash",
  switchLanguage: "Switch Language",
} as const;
