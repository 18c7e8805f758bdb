import { shownTranslate } from "@/hooks/useShown";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "@/test/fakeShell";
import {
  createCodeChallenge,
  exchangeDesktopOAuthCode,
  extractOAuthCallback,
  handleDesktopAuthCallback,
  isDesktopOAuthAvailable,
  mapDesktopAuthError,
  desktopAuthErrorText,
  startDesktopOAuth,
} from "./desktopAuth";
import {
  clearDesktopAuth,
  desktopAuthStoreFlushed,
  getDesktopAuthItem,
  loadDesktopAuthStore,
  removeDesktopAuthItem,
  setDesktopAuthItem,
} from "./desktopAuthStore";

vi.mock("@/lib/apiBase", () => ({ apiBaseUrl: "https://api.example.test" }));

let shell: FakeShell;
beforeEach(async () => {
  shell = FakeShell.install();
  shell.handle("auth_store_load", () => ({}));
  await loadDesktopAuthStore();
});
afterEach(async () => {
  clearDesktopAuth();
  await desktopAuthStoreFlushed();
  FakeShell.uninstall();
});

function pending(state = "s1", startedAt = Date.now()) {
  setDesktopAuthItem("auth:desktop:oauth:state", state);
  setDesktopAuthItem("auth:desktop:oauth:pkce_verifier", "verifier-1");
  setDesktopAuthItem("auth:desktop:oauth:started_at", String(startedAt));
}

const tokens = { access_token: "at", refresh_token: null, expires_in: 60, token_type: "Bearer", id_token: null };

describe("extractOAuthCallback", () => {
  const inner = encodeURIComponent("ombrix://auth/callback?code=deep&state=s2");
  it.each([
    ["a bare code", "  abc123 ", { code: "abc123" }],
    ["the query", "ombrix://auth/callback?code=c&state=s", { code: "c", state: "s" }],
    ["the fragment", "ombrix://auth/callback#code=c&state=s", { code: "c", state: "s" }],
    ["a fragment with a leading ?", "ombrix://auth/callback#?code=c&state=s", { code: "c", state: "s" }],
    ["a parameter string", "?code=c&state=s", { code: "c", state: "s" }],
    ["text before the query", "see ?code=c&state=s", { code: "c", state: "s" }],
    ["text without a query", "see code=c&state=s", { state: "s" }],
    ["an encoded URL nested once", `https://x.test/done?next=${inner}`, { code: "deep", state: "s2" }],
    [
      "an encoded URL nested twice",
      `https://x.test/a?u=${encodeURIComponent(`https://y.test/b?v=${inner}`)}`,
      { code: "deep", state: "s2" },
    ],
    ["an empty code and state", "ombrix://auth/callback?code=&state=", {}],
    ["a state with no code", "ombrix://auth/callback?state=s", { code: "s" }],
    ["an OAuth error", "ombrix://auth/callback?error=access_denied&error_description=No&state=s",
      { error: "access_denied", errorDescription: "No", state: "s" }],
    ["a challenge without a code", "ombrix://auth/callback?code_challenge=xyz&code_challenge_method=S256", {}],
    ["nothing", "   ", {}],
  ])("reads %s", (_name, input, expected) => {
    expect(extractOAuthCallback(input)).toEqual(expected);
  });

  it("does not look deeper than two levels", () => {
    const level3 = encodeURIComponent(`https://z.test/c?w=${encodeURIComponent("https://q.test/?code=deep&state=s")}`);
    const url = `https://x.test/a?u=${encodeURIComponent(`https://y.test/b?v=${level3}`)}`;
    expect(extractOAuthCallback(url).code).not.toBe("deep");
  });
});

describe("exchangeDesktopOAuthCode", () => {
  beforeEach(() => {
    shell.handle("auth_exchange_code", () => tokens);
  });

  it("trades a callback with the pending state, stores the tokens and ends the pending sign-in", async () => {
    pending();
    await expect(exchangeDesktopOAuthCode("ombrix://auth/callback?code=c1&state=s1")).resolves.toEqual(tokens);
    expect(shell.callsOf("auth_exchange_code")).toEqual([
      {
        input: {
          tokenEndpoint: "https://api.example.test/api/auth/token",
          clientId: "ombrix-desktop",
          code: "c1",
          codeVerifier: "verifier-1",
          redirectUri: "ombrix://auth/callback",
        },
      },
    ]);
    expect(getDesktopAuthItem("auth:desktop:access_token")).toBe("at");
    expect(getDesktopAuthItem("auth:desktop:oauth:state")).toBeNull();
    expect(getDesktopAuthItem("auth:desktop:oauth:pkce_verifier")).toBeNull();
  });

  it.each([
    ["empty input", "  ", undefined, "OAuth code is required"],
    ["no code", "ombrix://auth/callback?x=", undefined, "OAuth code not found in input URL"],
    ["a wrong state", "ombrix://auth/callback?code=c&state=other", undefined, "Invalid OAuth state"],
    ["no state in a URL", "ombrix://auth/callback?code=c", undefined, "Invalid OAuth state"],
    ["a bare code from a callback, which needs its state", "c", "", "Invalid OAuth state"],
    ["a refused authorization", "ombrix://auth/callback?error=access_denied&error_description=User%20said%20no&state=s1",
      undefined, "OAuth authorization failed: User said no"],
    ["a refusal with a foreign state", "ombrix://auth/callback?error=access_denied&state=zz", undefined, "Invalid OAuth state"],
  ])("refuses %s", async (_name, input, state, message) => {
    pending();
    await expect(exchangeDesktopOAuthCode(input, state)).rejects.toThrow(message);
    expect(shell.callsOf("auth_exchange_code")).toEqual([]);
  });

  it("takes a bare code typed by hand without a state", async () => {
    pending();
    await expect(exchangeDesktopOAuthCode("typed-code")).resolves.toEqual(tokens);
  });

  it.each([
    ["no sign-in was started", () => undefined],
    ["the sign-in began more than 10 minutes ago", () => pending("s1", Date.now() - 10 * 60 * 1000 - 1)],
    ["the pending sign-in has no start time", () => {
      pending();
      removeDesktopAuthItem("auth:desktop:oauth:started_at");
    }],
    ["the start time is not a number", () => {
      pending();
      setDesktopAuthItem("auth:desktop:oauth:started_at", "soon");
    }],
  ])("reports an expired session when %s", async (_name, arrange) => {
    arrange();
    await expect(exchangeDesktopOAuthCode("ombrix://auth/callback?code=c&state=s1")).rejects.toThrow(
      "OAuth session expired, please retry",
    );
    expect(shell.callsOf("auth_exchange_code")).toEqual([]);
  });

  it("keeps the pending sign-in and earlier tokens when the native exchange fails", async () => {
    pending();
    setDesktopAuthItem("auth:desktop:access_token", "earlier");
    shell.handle("auth_exchange_code", () => Promise.reject("token exchange failed: bad (400 Bad Request)"));
    await expect(exchangeDesktopOAuthCode("ombrix://auth/callback?code=c&state=s1")).rejects.toThrow(
      "token exchange failed: bad (400 Bad Request)",
    );
    expect(getDesktopAuthItem("auth:desktop:oauth:state")).toBe("s1");
    expect(getDesktopAuthItem("auth:desktop:access_token")).toBe("earlier");
  });
});

describe("handleDesktopAuthCallback", () => {
  it("announces the exchange and its success, once per callback", async () => {
    pending();
    shell.handle("auth_exchange_code", () => tokens);
    const seen: string[] = [];
    const record = (event: Event) => seen.push(event.type);
    for (const name of ["desktop-auth:exchanging", "desktop-auth:success"]) window.addEventListener(name, record);
    await expect(handleDesktopAuthCallback("ombrix://auth/callback?code=c&state=s1")).resolves.toBe(true);
    await expect(handleDesktopAuthCallback("ombrix://auth/callback")).resolves.toBe(false);
    for (const name of ["desktop-auth:exchanging", "desktop-auth:success"]) window.removeEventListener(name, record);
    expect(seen).toEqual(["desktop-auth:exchanging", "desktop-auth:success"]);
  });

  it("trades one callback delivered twice once, while the first exchange runs and after it", async () => {
    pending("s2");
    let answer: (value: typeof tokens) => void = () => undefined;
    shell.handle("auth_exchange_code", () => new Promise<typeof tokens>((resolve) => (answer = resolve)));
    const info = vi.spyOn(console, "info").mockImplementation(() => undefined);
    const url = "ombrix://auth/callback?code=c2&state=s2";
    const first = handleDesktopAuthCallback(url);
    await expect(handleDesktopAuthCallback(url)).resolves.toBe(true);
    answer(tokens);
    await expect(first).resolves.toBe(true);
    await expect(handleDesktopAuthCallback(url)).resolves.toBe(true);
    expect(shell.callsOf("auth_exchange_code")).toHaveLength(1);
    expect(info).toHaveBeenCalledTimes(2);
    expect(info).toHaveBeenCalledWith("desktop sign-in: a callback whose code is already traded is dropped");
    info.mockRestore();
    // A callback of no sign-in at all is still an expired session.
    await expect(handleDesktopAuthCallback("ombrix://auth/callback?code=c&state=s9")).rejects.toThrow("session expired");
  });
});

describe("startDesktopOAuth", () => {
  it("stores a fresh state and verifier, then opens the authorize page with their challenge", async () => {
    expect(isDesktopOAuthAvailable()).toBe(true);
    const { state } = await startDesktopOAuth();
    const verifier = getDesktopAuthItem("auth:desktop:oauth:pkce_verifier")!;
    expect(state).toMatch(/^[0-9a-f]{32}$/);
    expect(verifier).toMatch(/^[0-9a-f]{64}$/);
    expect(getDesktopAuthItem("auth:desktop:oauth:state")).toBe(state);
    const [{ url }] = shell.callsOf("plugin:opener|open_url") as { url: string }[];
    const opened = new URL(url);
    expect(opened.origin + opened.pathname).toBe("https://api.example.test/api/auth/authorize");
    expect([...opened.searchParams.keys()]).toEqual([
      "response_type", "client_id", "redirect_uri", "state", "code_challenge_method", "code_challenge",
    ]);
    expect(opened.searchParams.get("code_challenge")).toBe(await createCodeChallenge(verifier));
  });

  it("has a known challenge for a known verifier", async () => {
    // RFC 7636, appendix B.
    await expect(createCodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")).resolves.toBe(
      "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM",
    );
  });

  it("keeps the pending pair when the browser cannot be opened", async () => {
    shell.handle("plugin:opener|open_url", () => Promise.reject("xdg-open failed"));
    await expect(startDesktopOAuth()).rejects.toBe("xdg-open failed");
    expect(getDesktopAuthItem("auth:desktop:oauth:state")).toMatch(/^[0-9a-f]{32}$/);
  });
});

describe("mapDesktopAuthError", () => {
  // The six known failures say so in their fixed Chinese texts, in either language.
  it.each([
    ["Invalid OAuth state", "state_mismatch", "登录状态校验失败，请重试登录"],
    ["OAuth session expired, please retry", "session_expired", "登录会话已过期，请重新发起登录"],
    ["OAuth code is required", "code_invalid", "未获取到授权 code，请重新登录"],
    ["OAuth code not found in input URL", "code_invalid", "输入的 URL 不包含授权 code，请使用登录完成后的回调地址"],
    ["token exchange request failed: timed out", "network_error", "网络异常，换取 token 失败"],
    ["token exchange failed: bad (400 Bad Request)", "token_exchange_failed", "授权码无效或已过期，请重新登录"],
    // Any other failure carries its own message, or says the sign-in failed.
    ["OAuth authorization failed: No", "unknown_error", "OAuth authorization failed: No"],
    ["Desktop OAuth is not available", "unknown_error", "Desktop OAuth is not available"],
    ["", "unknown_error", "Desktop OAuth failed"],
  ])("maps %j", (message, code, text) => {
    expect(mapDesktopAuthError(new Error(message))).toEqual({ code, message: text });
  });

  it("keeps the native side's words for a failure it does not know", () => {
    expect(mapDesktopAuthError("credential store locked")).toEqual({ code: "unknown_error", message: "credential store locked" });
    expect(mapDesktopAuthError(undefined)).toEqual({ code: "unknown_error", message: "Desktop OAuth failed" });
  });

  it("draws a known failure as its fixed Chinese text, and any other as its own or the page's", () => {
    const t = shownTranslate((key: string) => `t:${key}`);
    expect(desktopAuthErrorText(mapDesktopAuthError(new Error("Invalid OAuth state")), t, "fallback")).toEqual({ text: "登录状态校验失败，请重试登录", lang: "zh" });
    expect(desktopAuthErrorText({ code: "unknown_error", message: "store locked" }, t, "fallback")).toBe("store locked");
    expect(desktopAuthErrorText({ code: "unknown_error", message: "" }, t, "fallback")).toBe("t:fallback");
    expect(desktopAuthErrorText(undefined, t, "fallback")).toBe("t:fallback");
  });
});
