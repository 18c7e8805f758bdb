import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "@/test/fakeShell";
import {
  clearDesktopAuth,
  clearDesktopOAuthSession,
  desktopAuthStoreFlushed,
  getDesktopAuthItem,
  getTokenIdentity,
  hasDesktopAccessToken,
  loadDesktopAuthStore,
  saveDesktopTokens,
  setDesktopAuthItem,
} from "./desktopAuthStore";

// A keyring behind the fake shell's store commands.
function keyring(shell: FakeShell, initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  shell.handle("auth_store_load", () => Object.fromEntries(items));
  shell.handle("auth_store_set", ({ key, value }) => void items.set(String(key), String(value)));
  shell.handle("auth_store_remove", ({ key }) => void items.delete(String(key)));
  return items;
}

function jwt(claims: unknown): string {
  const bytes = new TextEncoder().encode(JSON.stringify(claims));
  const base64 = btoa(String.fromCharCode(...bytes)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  return `e30.${base64}.sig`;
}

let shell: FakeShell;
beforeEach(() => {
  shell = FakeShell.install();
  localStorage.clear();
});
afterEach(async () => {
  await desktopAuthStoreFlushed();
  FakeShell.uninstall();
});

describe("loading and writing through", () => {
  it("loads the credential store, moves local-storage entries into it and deletes them there", async () => {
    const items = keyring(shell, { "auth:desktop:access_token": "from-keyring", "not:ours": "x" });
    localStorage.setItem("auth:desktop:refresh_token", "from-local");
    localStorage.setItem("other", "stays");

    await loadDesktopAuthStore();

    expect(getDesktopAuthItem("auth:desktop:access_token")).toBe("from-keyring");
    expect(getDesktopAuthItem("auth:desktop:refresh_token")).toBe("from-local");
    expect(items.get("auth:desktop:refresh_token")).toBe("from-local");
    expect(localStorage.getItem("auth:desktop:refresh_token")).toBeNull();
    expect(localStorage.getItem("other")).toBe("stays");
    expect(hasDesktopAccessToken()).toBe(true);
  });

  it("keeps a local-storage entry whose move failed; a store that fails or hangs leaves the user signed out", async () => {
    keyring(shell);
    shell.handle("auth_store_set", () => Promise.reject("secret_password_store: locked"));
    localStorage.setItem("auth:desktop:access_token", "t");
    await loadDesktopAuthStore();
    expect(localStorage.getItem("auth:desktop:access_token")).toBe("t");

    shell.handle("auth_store_load", () => Promise.reject("no Secret Service"));
    await loadDesktopAuthStore();
    expect(hasDesktopAccessToken()).toBe(false);

    // A keyring that never answers leaves the user signed out rather than the window blank.
    shell.handle("auth_store_load", () => new Promise(() => undefined));
    await loadDesktopAuthStore(undefined, 20);
    expect(hasDesktopAccessToken()).toBe(false);
  });

  it("a keyring that loads but hangs on the move ends the start within the same bound", async () => {
    const items = keyring(shell, { "auth:desktop:id_token": "kept" });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    let answer!: () => void;
    const store = ({ key, value }: Record<string, unknown>) => void items.set(String(key), String(value));
    shell.handle("auth_store_set", (args) => new Promise((resolve) => (answer = () => resolve(store(args)))));
    localStorage.setItem("auth:desktop:access_token", "a");
    localStorage.setItem("auth:desktop:refresh_token", "r");
    await loadDesktopAuthStore(undefined, 20);
    // What the keyring gave is in use; what was not moved stays for the next start.
    expect(getDesktopAuthItem("auth:desktop:id_token")).toBe("kept");
    expect(hasDesktopAccessToken()).toBe(false);
    expect(localStorage.getItem("auth:desktop:access_token")).toBe("a");
    expect(localStorage.getItem("auth:desktop:refresh_token")).toBe("r");
    // The bound is for the whole move, not for each entry.
    expect(shell.callsOf("auth_store_set")).toHaveLength(1);
    expect(warn).toHaveBeenCalledWith("sign-in store move failed", expect.objectContaining({ message: expect.stringContaining("no answer from the credential store") }));

    // A sign-in after the start: its write waits for the move given up on, so the old value
    // never lands over the new one.
    shell.handle("auth_store_set", store);
    setDesktopAuthItem("auth:desktop:access_token", "new");
    answer();
    await desktopAuthStoreFlushed();
    expect(items.get("auth:desktop:access_token")).toBe("new");
    expect(localStorage.getItem("auth:desktop:access_token")).toBeNull();
    warn.mockRestore();
  });

  it("a key the keyring already holds is not moved over it; its old copy goes", async () => {
    const items = keyring(shell, { "auth:desktop:access_token": "newer" });
    localStorage.setItem("auth:desktop:access_token", "older");
    await loadDesktopAuthStore();
    await desktopAuthStoreFlushed();
    expect(getDesktopAuthItem("auth:desktop:access_token")).toBe("newer");
    expect(items.get("auth:desktop:access_token")).toBe("newer");
    expect(shell.callsOf("auth_store_set")).toEqual([]);
    expect(localStorage.getItem("auth:desktop:access_token")).toBeNull();
  });

  it("writes every change through in order and removes only what is held", async () => {
    const items = keyring(shell);
    await loadDesktopAuthStore();
    setDesktopAuthItem("auth:desktop:oauth:state", "s");
    setDesktopAuthItem("auth:desktop:oauth:pkce_verifier", "v");
    setDesktopAuthItem("auth:desktop:access_token", "a");
    clearDesktopOAuthSession();
    await desktopAuthStoreFlushed();
    expect(Object.fromEntries(items)).toEqual({ "auth:desktop:access_token": "a" });
    const removes = shell.callsOf("auth_store_remove");
    expect(removes).toEqual([{ key: "auth:desktop:oauth:state" }, { key: "auth:desktop:oauth:pkce_verifier" }]);

    clearDesktopAuth();
    await desktopAuthStoreFlushed();
    expect(items.size).toBe(0);
    expect(hasDesktopAccessToken()).toBe(false);
  });
});

describe("saveDesktopTokens", () => {
  beforeEach(async () => {
    keyring(shell);
    await loadDesktopAuthStore();
    setDesktopAuthItem("auth:desktop:refresh_token", "old-refresh");
    setDesktopAuthItem("auth:desktop:id_token", "old-id");
    setDesktopAuthItem("auth:desktop:expires_at", "1");
  });

  it.each([
    ["3600 s", { expires_in: 3600, refresh_token: "r", id_token: "i" }, "1003600000", "r", "i"],
    ["expiry 0, no other tokens", { expires_in: 0 }, null, null, null],
    ["a fractional expiry", { expires_in: 1.5 }, null, null, null],
    ["null and empty values", { expires_in: null, refresh_token: "", id_token: null }, null, null, null],
  ])("%s", (_name, extra, expiresAt, refresh, id) => {
    saveDesktopTokens({ access_token: "a", ...extra }, 1_000_000_000);
    expect(getDesktopAuthItem("auth:desktop:access_token")).toBe("a");
    expect(getDesktopAuthItem("auth:desktop:expires_at")).toBe(expiresAt);
    expect(getDesktopAuthItem("auth:desktop:refresh_token")).toBe(refresh);
    expect(getDesktopAuthItem("auth:desktop:id_token")).toBe(id);
  });
});

describe("getTokenIdentity", () => {
  beforeEach(async () => {
    keyring(shell);
    await loadDesktopAuthStore();
  });

  it.each([
    ["name claim, even empty", { sub: "u", name: "", email: "e@x" }, { id: "u", name: "", email: "e@x" }],
    ["preferred_username", { sub: "u", preferred_username: "pu" }, { id: "u", name: "pu", email: "" }],
    ["e-mail as name", { sub: "u", email: "e@x" }, { id: "u", name: "e@x", email: "e@x" }],
    ["fallback name", { sub: "u", email: 5 }, { id: "u", name: "User", email: "" }],
    ["Chinese name", { sub: "u", name: "张三" }, { id: "u", name: "张三", email: "" }],
    ["no sub", { name: "n" }, null],
    ["empty sub", { sub: "" }, null],
  ])("id token with %s", (_name, claims, identity) => {
    setDesktopAuthItem("auth:desktop:id_token", jwt(claims));
    expect(getTokenIdentity()).toEqual(identity);
  });

  it.each([
    ["one segment", "abc"],
    ["not base64 JSON", "a.%%%.c"],
    ["invalid UTF-8", `a.${btoa("\xff\xfe")}.c`],
  ])("falls back to the access token when the id token has %s", (_name, idToken) => {
    setDesktopAuthItem("auth:desktop:id_token", idToken);
    setDesktopAuthItem("auth:desktop:access_token", jwt({ sub: "from-access" }));
    expect(getTokenIdentity()?.id).toBe("from-access");
    setDesktopAuthItem("auth:desktop:access_token", "opaque");
    expect(getTokenIdentity()).toBeNull();
  });
});
