// The sign-in store: entries read synchronously by every request to the maker's server.
// The desktop's credential store holds them; this module keeps the copy that the page
// reads, loaded before the first render and written through on every change.
import type { AuthTokenResponse } from "@/bridge";
import { BackendBridge } from "@/bridge/BackendBridge";
import { serverInteger } from "@/lib/serverInteger";
import { isDesktopShell } from "@/platform/core";

export const DESKTOP_AUTH_KEYS = [
  "auth:desktop:oauth:state",
  "auth:desktop:oauth:pkce_verifier",
  // When the pending sign-in began: an abandoned one must not stay usable for ever.
  "auth:desktop:oauth:started_at",
  "auth:desktop:access_token",
  "auth:desktop:refresh_token",
  "auth:desktop:expires_at",
  "auth:desktop:id_token",
] as const;

export type DesktopAuthKey = (typeof DESKTOP_AUTH_KEYS)[number];

const OAUTH_SESSION_KEYS: DesktopAuthKey[] = [
  "auth:desktop:oauth:state",
  "auth:desktop:oauth:pkce_verifier",
  "auth:desktop:oauth:started_at",
];

const entries = new Map<DesktopAuthKey, string>();
// Writes reach the credential store in the order they were made.
let writes: Promise<void> = Promise.resolve();

function isDesktopAuthKey(key: string): key is DesktopAuthKey {
  return (DESKTOP_AUTH_KEYS as readonly string[]).includes(key);
}

// Puts a write at the end of the chain and settles with it; the chain itself goes on past a
// failure.
function chained(write: () => Promise<void>): Promise<void> {
  const done = writes.then(write);
  writes = done.catch((error: unknown) => console.warn("sign-in store write failed", error));
  return done;
}

function writeThrough(write: (bridge: BackendBridge) => Promise<void>): void {
  if (!isDesktopShell()) return;
  void chained(() => write(BackendBridge.getInstance()));
}

// Resolves when every change made so far has reached the credential store.
export function desktopAuthStoreFlushed(): Promise<void> {
  return writes;
}

// The first render waits for the load; a keyring that does not answer must not keep the
// window blank.
export const STORE_LOAD_TIMEOUT_MS = 5000;

function withTimeout<T>(promise: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no answer from the credential store in ${ms} ms`)), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error instanceof Error ? error : new Error(String(error)));
      },
    );
  });
}

// Fills the page's copy from the credential store, then moves any entries that an older
// build left in local storage into it. Never throws: a store that cannot be read leaves
// the user signed out.
export async function loadDesktopAuthStore(
  bridge: BackendBridge = BackendBridge.getInstance(),
  timeoutMs: number = STORE_LOAD_TIMEOUT_MS,
): Promise<void> {
  entries.clear();
  if (!isDesktopShell()) return;
  try {
    const stored = await withTimeout(bridge.authStoreLoad(), timeoutMs);
    for (const [key, value] of Object.entries(stored ?? {}))
      if (isDesktopAuthKey(key) && typeof value === "string") entries.set(key, value);
  } catch (error) {
    console.warn("sign-in store load failed", error);
    return;
  }
  // The move shares one bound of its own: a keyring that takes the load but hangs on a write
  // must not keep the window blank either. What was not moved stays for the next start. Each
  // move is a write in the chain, so one given up on still lands before any later change.
  const deadline = Date.now() + timeoutMs;
  for (const key of DESKTOP_AUTH_KEYS) {
    const legacy = readLocalStorage(key);
    if (legacy === null) continue;
    // What the keyring holds was written after the older build stopped: it is the newer value.
    if (entries.has(key)) {
      removeLocalStorage(key);
      continue;
    }
    const moved = chained(() => bridge.authStoreSet(key, legacy)).then(() => removeLocalStorage(key));
    try {
      await withTimeout(moved, Math.max(0, deadline - Date.now()));
      entries.set(key, legacy);
    } catch (error) {
      console.warn("sign-in store move failed", error);
      if (Date.now() >= deadline) return;
    }
  }
}

function readLocalStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function removeLocalStorage(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // A storage that cannot be reached keeps the copy; the keyring's entry wins at every start.
  }
}

export function getDesktopAuthItem(key: DesktopAuthKey): string | null {
  return entries.get(key) ?? null;
}

export function setDesktopAuthItem(key: DesktopAuthKey, value: string): void {
  entries.set(key, value);
  writeThrough((bridge) => bridge.authStoreSet(key, value));
}

export function removeDesktopAuthItem(key: DesktopAuthKey): void {
  const had = entries.delete(key);
  if (had) writeThrough((bridge) => bridge.authStoreRemove(key));
}

export function getDesktopAccessToken(): string | null {
  return getDesktopAuthItem("auth:desktop:access_token");
}

export function hasDesktopAccessToken(): boolean {
  return (getDesktopAccessToken() ?? "") !== "";
}

function setOrRemove(key: DesktopAuthKey, value: string | null | undefined): void {
  if (value) setDesktopAuthItem(key, value);
  else removeDesktopAuthItem(key);
}

export function saveDesktopTokens(tokens: AuthTokenResponse, now: number = Date.now()): void {
  setDesktopAuthItem("auth:desktop:access_token", tokens.access_token);
  setOrRemove("auth:desktop:refresh_token", tokens.refresh_token);
  const expiresIn = serverInteger(tokens.expires_in);
  setOrRemove("auth:desktop:expires_at", expiresIn !== null && expiresIn > 0 ? String(now + expiresIn * 1000) : null);
  setOrRemove("auth:desktop:id_token", tokens.id_token);
}

export function clearDesktopAuth(): void {
  for (const key of DESKTOP_AUTH_KEYS) removeDesktopAuthItem(key);
}

export function clearDesktopOAuthSession(): void {
  for (const key of OAUTH_SESSION_KEYS) removeDesktopAuthItem(key);
}

export interface TokenIdentity {
  id: string;
  name: string;
  email: string;
}

export function decodeTokenPayload(token: string | null | undefined): Record<string, unknown> | null {
  const segments = (token ?? "").split(".");
  if (segments.length < 2) return null;
  try {
    let base64 = segments[1].replace(/-/g, "+").replace(/_/g, "/");
    while (base64.length % 4 !== 0) base64 += "=";
    const binary = atob(base64);
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    const claims: unknown = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
    return claims !== null && typeof claims === "object" && !Array.isArray(claims)
      ? (claims as Record<string, unknown>)
      : null;
  } catch {
    return null;
  }
}

export function getTokenIdentity(): TokenIdentity | null {
  const claims =
    decodeTokenPayload(getDesktopAuthItem("auth:desktop:id_token")) ??
    decodeTokenPayload(getDesktopAuthItem("auth:desktop:access_token"));
  if (!claims) return null;
  const sub = claims.sub;
  if (typeof sub !== "string" || sub === "") return null;
  const email = typeof claims.email === "string" ? claims.email : "";
  let name = "User";
  if (typeof claims.name === "string") name = claims.name;
  else if (typeof claims.preferred_username === "string") name = claims.preferred_username;
  else if (email !== "") name = email;
  return { id: sub, name, email };
}
