// The sign-in store: six entries read synchronously by every request to the maker's server.
// Held in memory here; the protected store behind it is loaded before the first render.

export const DESKTOP_AUTH_KEYS = [
  "auth:desktop:oauth:state",
  "auth:desktop:oauth:pkce_verifier",
  "auth:desktop:access_token",
  "auth:desktop:refresh_token",
  "auth:desktop:expires_at",
  "auth:desktop:id_token",
] as const;

export type DesktopAuthKey = (typeof DESKTOP_AUTH_KEYS)[number];

const entries = new Map<DesktopAuthKey, string>();

export function getDesktopAuthItem(key: DesktopAuthKey): string | null {
  return entries.get(key) ?? null;
}

export function setDesktopAuthItem(key: DesktopAuthKey, value: string): void {
  entries.set(key, value);
}

export function removeDesktopAuthItem(key: DesktopAuthKey): void {
  entries.delete(key);
}

export function getDesktopAccessToken(): string | null {
  return getDesktopAuthItem("auth:desktop:access_token");
}

export function hasDesktopAccessToken(): boolean {
  return (getDesktopAccessToken() ?? "") !== "";
}

// Entries found in plain local storage at start move into this store and leave local storage.
function adoptLocalStorageEntries(): void {
  if (typeof window === "undefined" || !window.localStorage) return;
  for (const key of DESKTOP_AUTH_KEYS) {
    const value = window.localStorage.getItem(key);
    if (value === null) continue;
    entries.set(key, value);
    window.localStorage.removeItem(key);
  }
}

adoptLocalStorageEntries();
