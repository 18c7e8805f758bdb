// Desktop sign-in: the authorization-code flow with PKCE through the system browser. The
// browser comes back by the deep link ombrix://auth/callback; the native side trades the
// code for tokens and the sign-in store keeps them.
import { outside, type Drawn, type ShownTranslate } from "@/i18n/shown";
import { fixedTexts, type FixedText } from "@/i18n/fixedTexts";
import type { AuthTokenResponse } from "@/bridge";
import { BackendBridge } from "@/bridge/BackendBridge";
import { apiBaseUrl } from "@/lib/apiBase";
import { errorMessage } from "@/lib/errorText";
import { isDesktopShell } from "@/platform/core";
import { openUrl } from "@/platform/opener";
import {
  clearDesktopOAuthSession,
  getDesktopAuthItem,
  saveDesktopTokens,
  setDesktopAuthItem,
} from "./desktopAuthStore";

export const DESKTOP_AUTH_EXCHANGING_EVENT = "desktop-auth:exchanging";
export const DESKTOP_AUTH_SUCCESS_EVENT = "desktop-auth:success";
export const DESKTOP_AUTH_ERROR_EVENT = "desktop-auth:error";

export const AUTHORIZE_URL = `${apiBaseUrl}/api/auth/authorize`;
export const TOKEN_URL = `${apiBaseUrl}/api/auth/token`;
export const CLIENT_ID = "ombrix-desktop";
export const REDIRECT_URI = "ombrix://auth/callback";

// A sign-in left pending this long is over: its code and verifier are no longer taken.
export const PENDING_SIGN_IN_MS = 10 * 60 * 1000;

// A known failure carries its fixed text (Chinese in every language); an unknown one only outside
// text (the native side's), which may be empty.
export interface DesktopAuthError {
  code: "state_mismatch" | "session_expired" | "code_invalid" | "network_error" | "token_exchange_failed" | "unknown_error";
  message: string;
}

export interface OAuthCallback {
  code?: string;
  state?: string;
  // An authorization server's refusal: error and error_description of the redirect.
  error?: string;
  errorDescription?: string;
}

function isHttpUrl(url: string): boolean {
  return /^https?:\/\//i.test(url);
}

export function isDesktopOAuthAvailable(): boolean {
  return isDesktopShell() && isHttpUrl(AUTHORIZE_URL) && isHttpUrl(TOKEN_URL);
}

function hex(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

function randomHex(size: number): string {
  return hex(crypto.getRandomValues(new Uint8Array(size)));
}

function base64Url(bytes: Uint8Array): string {
  return btoa(String.fromCharCode(...bytes))
    .replace(/\+/g, "-")
    .replace(/\//g, "_")
    .replace(/=+$/, "");
}

export async function createCodeChallenge(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier));
  return base64Url(new Uint8Array(digest));
}

export async function startDesktopOAuth(now: number = Date.now()): Promise<{ state: string }> {
  if (!isDesktopOAuthAvailable()) throw new Error("Desktop OAuth is not available");
  const state = randomHex(16);
  const verifier = randomHex(32);
  const challenge = await createCodeChallenge(verifier);
  setDesktopAuthItem("auth:desktop:oauth:state", state);
  setDesktopAuthItem("auth:desktop:oauth:pkce_verifier", verifier);
  setDesktopAuthItem("auth:desktop:oauth:started_at", String(now));
  const url = new URL(AUTHORIZE_URL);
  url.searchParams.set("response_type", "code");
  url.searchParams.set("client_id", CLIENT_ID);
  url.searchParams.set("redirect_uri", REDIRECT_URI);
  url.searchParams.set("state", state);
  url.searchParams.set("code_challenge_method", "S256");
  url.searchParams.set("code_challenge", challenge);
  await openUrl(url.toString());
  return { state };
}

function nonEmpty(value: string | null): string | undefined {
  return value === null || value === "" ? undefined : value;
}

// A PKCE challenge is public and never an authorization code.
function readParams(params: URLSearchParams): OAuthCallback {
  const result: OAuthCallback = {};
  const code = nonEmpty(params.get("code"));
  const state = nonEmpty(params.get("state"));
  const error = nonEmpty(params.get("error"));
  const errorDescription = nonEmpty(params.get("error_description"));
  if (code !== undefined) result.code = code;
  if (state !== undefined) result.state = state;
  if (error !== undefined) result.error = error;
  if (errorDescription !== undefined) result.errorDescription = errorDescription;
  return result;
}

function decided(result: OAuthCallback): boolean {
  return result.code !== undefined || result.error !== undefined;
}

function parseAbsoluteUrl(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

export function extractOAuthCallback(input: string, depth = 0): OAuthCallback {
  const text = input.trim();
  if (text === "" || depth > 2) return {};
  if (!/:\/\/|[?&=]/.test(text)) return { code: text };

  const url = parseAbsoluteUrl(text);
  if (url) {
    const fromQuery = readParams(url.searchParams);
    if (decided(fromQuery)) return fromQuery;
    const fragment = url.hash.replace(/^#/, "").replace(/^\?/, "");
    const fromFragment = readParams(new URLSearchParams(fragment));
    if (decided(fromFragment)) return fromFragment;
    for (const [name, value] of url.searchParams) {
      if (name === "code_challenge" || name === "code_challenge_method") continue;
      const nested = extractOAuthCallback(value, depth + 1);
      if (decided(nested)) return nested;
      let decoded: string | null;
      try {
        decoded = decodeURIComponent(value);
      } catch {
        decoded = null;
      }
      if (decoded !== null && decoded !== value) {
        const again = extractOAuthCallback(decoded, depth + 1);
        if (decided(again)) return again;
      }
    }
  }
  const cut = text.search(/[?#]/);
  let rest = cut >= 0 ? text.slice(cut + 1) : text;
  rest = rest.replace(/^\?/, "").replace(/^#/, "");
  return readParams(new URLSearchParams(rest === "" ? text : rest));
}

function isBareCode(input: string): boolean {
  const text = input.trim();
  return text !== "" && !/:\/\/|[?&=]/.test(text);
}

export async function exchangeDesktopOAuthCode(
  input: string,
  state?: string,
  now: number = Date.now(),
): Promise<AuthTokenResponse> {
  if (input.trim() === "") throw new Error("OAuth code is required");
  const extracted = extractOAuthCallback(input);
  const code = extracted.code?.trim() ?? "";
  const givenState = state?.trim() ?? "";
  const callbackState = givenState !== "" ? givenState : (extracted.state?.trim() ?? "");
  if (code === "" && extracted.error === undefined) throw new Error("OAuth code not found in input URL");

  const pendingState = getDesktopAuthItem("auth:desktop:oauth:state");
  const verifier = getDesktopAuthItem("auth:desktop:oauth:pkce_verifier");
  const startedAt = Number(getDesktopAuthItem("auth:desktop:oauth:started_at") ?? "");
  // One without a start time (kept by an older version of the page) could never expire.
  const expired = !(Number.isFinite(startedAt) && startedAt > 0) || now - startedAt > PENDING_SIGN_IN_MS;
  if (expired) clearDesktopOAuthSession();
  if (!pendingState || !verifier || expired) throw new Error("OAuth session expired, please retry");

  // A bare code typed by hand carries no state by its nature; everything else must.
  const exempt = state === undefined && isBareCode(input);
  if (!exempt && callbackState !== pendingState) throw new Error("Invalid OAuth state");
  if (extracted.error !== undefined)
    throw new Error(`OAuth authorization failed: ${extracted.errorDescription ?? extracted.error}`);

  // Taken out before the exchange starts: a second delivery of the same callback finds no
  // pending sign-in, and one code is never traded twice.
  clearDesktopOAuthSession();
  takenStates.add(pendingState);
  let tokens: AuthTokenResponse | null;
  try {
    tokens = await BackendBridge.getInstance().authExchangeCode({
      tokenEndpoint: TOKEN_URL,
      clientId: CLIENT_ID,
      code,
      codeVerifier: verifier,
      redirectUri: REDIRECT_URI,
    });
  } catch (error) {
    // A refused code may be typed again; a sign-in started meanwhile is left as it is.
    takenStates.delete(pendingState);
    if (getDesktopAuthItem("auth:desktop:oauth:state") === null) {
      setDesktopAuthItem("auth:desktop:oauth:state", pendingState);
      setDesktopAuthItem("auth:desktop:oauth:pkce_verifier", verifier);
      setDesktopAuthItem("auth:desktop:oauth:started_at", String(startedAt));
    }
    throw error;
  }
  if (tokens === null) throw new Error("token exchange failed: the reply holds no access token");
  saveDesktopTokens(tokens);
  return tokens;
}

// States of sign-ins whose code is being traded or was traded in this page.
const takenStates = new Set<string>();

function isTakenCallback(extracted: OAuthCallback): boolean {
  const state = extracted.state?.trim() ?? "";
  return state !== "" && takenStates.has(state) && getDesktopAuthItem("auth:desktop:oauth:state") !== state;
}

// The fragment of our own failure's text, the code it maps to, and its fixed text.
const errorTable: [string, DesktopAuthError["code"], FixedText][] = [
  ["invalid oauth state", "state_mismatch", fixedTexts.signIn.stateMismatch],
  ["session expired", "session_expired", fixedTexts.signIn.sessionExpired],
  ["oauth code is required", "code_invalid", fixedTexts.signIn.codeRequired],
  ["oauth code not found", "code_invalid", fixedTexts.signIn.codeNotInUrl],
  ["token exchange request failed", "network_error", fixedTexts.signIn.networkError],
  ["token exchange failed", "token_exchange_failed", fixedTexts.signIn.tokenExchangeFailed],
];

// What the page says for a failed sign-in: the fixed text (drawn in its own language), the
// failure's own text, or the page's fallback in the language of the moment.
export function desktopAuthErrorText(detail: DesktopAuthError | undefined, t: ShownTranslate, fallbackKey: string): Drawn | FixedText {
  const message = outside(detail?.message);
  return errorTable.find((row) => row[2].text === message)?.[2] ?? (message || t(fallbackKey));
}

// The message of a failed sign-in that carries none.
const DESKTOP_OAUTH_FAILED = "Desktop OAuth failed";

export function mapDesktopAuthError(error: unknown): DesktopAuthError {
  const message = errorMessage(error) || DESKTOP_OAUTH_FAILED;
  const lower = message.toLowerCase();
  for (const [fragment, code, text] of errorTable) if (lower.includes(fragment)) return { code, message: text.text };
  return { code: "unknown_error", message };
}

// True when the URL carried a code (or an authorization error) and was handled; exchange
// failures go to the caller.
export async function handleDesktopAuthCallback(url: string): Promise<boolean> {
  const extracted = extractOAuthCallback(url);
  if (!decided(extracted)) return false;
  if (isTakenCallback(extracted)) {
    // The same callback delivered again (a double click on the browser's prompt).
    console.info("desktop sign-in: a callback whose code is already traded is dropped");
    return true;
  }
  window.dispatchEvent(new CustomEvent(DESKTOP_AUTH_EXCHANGING_EVENT));
  // The whole URL goes in when the server refused, so that its error is read again.
  const input = extracted.code ?? url;
  await exchangeDesktopOAuthCode(input, extracted.state ?? "");
  window.dispatchEvent(new CustomEvent(DESKTOP_AUTH_SUCCESS_EVENT));
  return true;
}
