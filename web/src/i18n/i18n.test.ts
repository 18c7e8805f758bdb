import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import i18next, { type i18n as I18n } from "i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LANGUAGE_STORAGE_KEY, initI18n } from "./i18n";

const localesDir = resolve(__dirname, "../../public/locales");
const realFile = (lng: string, ns: string) => readFileSync(resolve(localesDir, lng, `${ns}.json`), "utf8");

type Served = Record<string, { status: number; body: string }>;

// Serves the real locale files, with per-test overrides; records every request.
function serveLocales(overrides: Served = {}) {
  const requests: string[] = [];
  vi.stubGlobal("fetch", async (url: string) => {
    requests.push(url);
    const override = overrides[url];
    if (override) return new Response(override.body, { status: override.status });
    const match = /^\/locales\/([^/]+)\/([^/]+)\.json$/.exec(url);
    try {
      if (!match) throw new Error("bad path");
      return new Response(realFile(match[1], match[2]), { status: 200 });
    } catch {
      return new Response("not found", { status: 404 });
    }
  });
  return requests;
}

function setPreferredLanguages(languages: string[]) {
  vi.spyOn(navigator, "languages", "get").mockReturnValue(languages);
  vi.spyOn(navigator, "language", "get").mockReturnValue(languages[0] ?? "");
}

async function start(): Promise<I18n> {
  const instance = i18next.createInstance();
  await initI18n(instance);
  return instance;
}

beforeEach(() => {
  localStorage.clear();
  document.documentElement.lang = "en";
  window.history.replaceState(null, "", "/");
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("language detection", () => {
  it.each([
    { name: "a Chinese system", preferred: ["zh-CN", "zh"], language: "zh-CN", home: "首页", fetched: ["zh", "en"] },
    { name: "a Taiwanese system", preferred: ["zh-TW"], language: "zh-TW", home: "首页", fetched: ["zh", "en"] },
    { name: "a British system", preferred: ["en-GB"], language: "en-GB", home: "Home", fetched: ["en"] },
    { name: "a French system", preferred: ["fr-FR", "fr"], language: "en", home: "Home", fetched: ["en"] },
    { name: "a system with no preference", preferred: [], language: "en", home: "Home", fetched: ["en"] },
  ])("$name starts in $language", async ({ preferred, language, home, fetched }) => {
    setPreferredLanguages(preferred);
    const requests = serveLocales();
    const i18n = await start();
    expect(i18n.language).toBe(language);
    expect(i18n.t("nav.home")).toBe(home);
    expect(document.documentElement.lang).toBe(fetched[0]);
    expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe(language);
    // Only the default namespace at start-up.
    expect(requests.sort()).toEqual(fetched.map((lng) => `/locales/${lng}/common.json`).sort());
  });

  it.each([
    { name: "the address query beats everything", url: "/?lng=zh", stored: "en", language: "zh" },
    { name: "a query in the fragment counts", url: "/#/tasks?lng=zh", stored: "en", language: "zh" },
    { name: "the stored choice beats the system", url: "/", stored: "en", language: "en" },
    { name: "an unsupported query is skipped", url: "/?lng=de", stored: "en", language: "en" },
    { name: "an unsupported stored code is skipped", url: "/", stored: "fr", language: "zh-CN" },
  ])("$name", async ({ url, stored, language }) => {
    setPreferredLanguages(["zh-CN"]);
    serveLocales();
    window.history.replaceState(null, "", url);
    localStorage.setItem(LANGUAGE_STORAGE_KEY, stored);
    const i18n = await start();
    expect(i18n.language).toBe(language);
    expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe(language);
  });
});

describe("choosing a language", () => {
  it("stores the choice at once and keeps it for the next start", async () => {
    setPreferredLanguages(["zh-CN"]);
    serveLocales();
    const first = await start();
    const changing = first.changeLanguage("en");
    expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe("en");
    await changing;
    expect(first.t("nav.home")).toBe("Home");
    expect(document.documentElement.lang).toBe("en");

    const second = await start();
    expect(second.language).toBe("en");
    await second.changeLanguage("zh");
    expect(document.documentElement.lang).toBe("zh");
  });

  it("loads the namespaces used so far for the new language and refetches nothing already loaded", async () => {
    setPreferredLanguages(["zh-CN"]);
    const requests = serveLocales();
    const i18n = await start();
    await i18n.loadNamespaces(["tasks"]);
    requests.length = 0;
    await i18n.changeLanguage("en");
    expect(requests).toEqual([]);
    await i18n.changeLanguage("zh");
    expect(requests).toEqual([]);
    expect(i18n.t("nav.tasks")).toBe("任务");
  });

  it("lets only the last of two overlapping changes take effect", async () => {
    setPreferredLanguages(["en"]);
    serveLocales();
    const i18n = await start();
    const toZh = i18n.changeLanguage("zh");
    const toEn = i18n.changeLanguage("en");
    await Promise.all([toZh, toEn]);
    expect(i18n.language).toBe("en");
    expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe("en");
  });
});

describe("lookup", () => {
  it("falls back to English, then the caller's default, then the key", async () => {
    setPreferredLanguages(["zh-CN"]);
    serveLocales({
      "/locales/zh/common.json": { status: 200, body: JSON.stringify({ nav: { home: "首页" } }) },
    });
    const i18n = await start();
    expect(i18n.t("nav.home")).toBe("首页");
    expect(i18n.t("nav.tasks")).toBe("Tasks");
    expect(i18n.t("nav.nowhere", { defaultValue: "fallback" })).toBe("fallback");
    expect(i18n.t("nav.nowhere")).toBe("nav.nowhere");
  });

  it.each([
    { lng: "en", seconds: 42, text: "42s remaining" },
    { lng: "zh", seconds: 42, text: "剩余 42 秒" },
    { lng: "en", seconds: "<b>9</b>", text: "<b>9</b>s remaining" },
  ])("fills placeholders without escaping ($lng, $seconds)", async ({ lng, seconds, text }) => {
    setPreferredLanguages([lng]);
    serveLocales();
    const i18n = await start();
    expect(i18n.t("auth.dialog.pending.remaining_seconds", { seconds })).toBe(text);
  });
});

describe("namespace files", () => {
  it.each([
    { name: "a missing file", status: 404, body: "not found" },
    { name: "a file that is not JSON", status: 200, body: "<html>" },
  ])("$name counts as failed, shows keys and is not requested again", async ({ status, body }) => {
    setPreferredLanguages(["en"]);
    const requests = serveLocales({ "/locales/en/tasks.json": { status, body } });
    const i18n = await start();
    await expect(i18n.loadNamespaces(["tasks"])).resolves.toBeUndefined();
    expect(i18n.t("title", { ns: "tasks" })).toBe("title");
    await i18n.loadNamespaces(["tasks"]);
    await i18n.changeLanguage("en");
    expect(requests.filter((url) => url === "/locales/en/tasks.json")).toHaveLength(1);
  });

  it("retries a server error a few times before giving up", async () => {
    vi.useFakeTimers();
    setPreferredLanguages(["en"]);
    const requests = serveLocales({ "/locales/en/tasks.json": { status: 503, body: "" } });
    const starting = start();
    await vi.runAllTimersAsync();
    const i18n = await starting;
    const loading = i18n.loadNamespaces(["tasks"]);
    await vi.runAllTimersAsync();
    await loading;
    const attempts = requests.filter((url) => url === "/locales/en/tasks.json").length;
    expect(attempts).toBeGreaterThan(1);
    expect(attempts).toBeLessThanOrEqual(5);
  });

  it("hold the same keys in both languages, every leaf a text", () => {
    const leaves = (value: unknown, prefix = ""): string[] =>
      Object.entries(value as Record<string, unknown>).flatMap(([key, child]) => {
        const path = prefix ? `${prefix}.${key}` : key;
        if (typeof child === "string") return [path];
        expect(child, path).toBeTypeOf("object");
        return leaves(child, path);
      });
    for (const ns of ["common", "ffmpeg", "home", "tasks"]) {
      const en = leaves(JSON.parse(realFile("en", ns)));
      expect(leaves(JSON.parse(realFile("zh", ns))), ns).toEqual(en);
    }
    expect(leaves(JSON.parse(realFile("en", "common")))).toHaveLength(62);
  });
});
