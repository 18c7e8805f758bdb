import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { I18nextProvider } from "react-i18next";
import type { i18n as I18n } from "i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { analyticsManager } from "@/analytics";
import { FakeShell } from "@/test/fakeShell";
import { toasts } from "@/test/recordedToasts";
import { createTestI18n } from "@/test/shellI18n";
import { registerAccountSync } from "./accountSync";
import {
  clearDesktopAuth,
  desktopAuthStoreFlushed,
  hasDesktopAccessToken,
  loadDesktopAuthStore,
  setDesktopAuthItem,
} from "./desktopAuthStore";
import { UserMenu } from "./UserMenu";
import { useUserStore } from "./userStore";

vi.mock("@/lib/apiBase", () => ({ apiBaseUrl: "https://api.example.test" }));
vi.mock("sonner", () => import("@/test/recordedToasts"));

type Route = (init: RequestInit) => Promise<Response>;
let routes: Record<string, Route>;
const requests: { path: string; init: RequestInit }[] = [];
const json = (body: unknown, status = 200) => Promise.resolve(new Response(JSON.stringify(body), { status }));
const profile = { code: 0, message: "ok", data: { id: "u1", name: "Server Name", email: "u1@example.test" } };

function idToken(claims: unknown): string {
  return `e30.${btoa(JSON.stringify(claims)).replace(/=+$/, "")}.`;
}

let shell: FakeShell;
let i18n: I18n;
const sync = { syncNow: vi.fn(() => Promise.resolve()), resetSyncState: vi.fn() };
beforeEach(async () => {
  i18n = await createTestI18n("en");
  toasts.length = 0;
  requests.length = 0;
  routes = { "/api/user/get-user-info": () => json(profile), "/api/auth/sign-out": () => json({}) };
  vi.stubGlobal("fetch", (url: string, init: RequestInit) => {
    const path = new URL(url).pathname;
    requests.push({ path, init });
    return routes[path](init);
  });
  shell = FakeShell.install();
  shell.handle("auth_store_load", () => ({}));
  await loadDesktopAuthStore();
  useUserStore.setState({ userInfo: null, isLoading: false, isProfileRefreshing: false, isTokenPreview: false });
  sync.syncNow.mockClear();
  sync.resetSyncState.mockClear();
  registerAccountSync(sync);
});
afterEach(async () => {
  registerAccountSync(null);
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  clearDesktopAuth();
  await desktopAuthStoreFlushed();
  FakeShell.uninstall();
});

function signIn(claims: unknown = { sub: "u1", name: "Token Name", email: "u1@example.test" }) {
  setDesktopAuthItem("auth:desktop:access_token", "at-1");
  setDesktopAuthItem("auth:desktop:id_token", idToken(claims));
}

function mount() {
  return render(
    <I18nextProvider i18n={i18n}>
      <UserMenu />
    </I18nextProvider>,
  );
}

async function openMenu() {
  await userEvent.click(await screen.findByRole("button", { name: /Server Name|Token Name|User|用户/ }));
}

describe("UserMenu", () => {
  it("loads the profile with the Bearer token, shows it, identifies the user and syncs once", async () => {
    const identify = vi.spyOn(analyticsManager, "identify");
    signIn();
    mount();
    await openMenu();
    expect(screen.getByText("Server Name")).toBeInTheDocument();
    expect(screen.getByText("u1@example.test")).toBeInTheDocument();
    expect(requests[0].init.headers).toEqual({ Authorization: "Bearer at-1" });
    expect(toasts).toEqual(["success:Profile synced"]);
    expect(identify).toHaveBeenLastCalledWith("u1", { email: "u1@example.test", name: "Server Name" });
    expect(sync.syncNow).toHaveBeenCalledWith({ silent: true });
  });

  it.each([
    ["a 401", () => json({ code: 401, message: "no auth" }, 401), "error:Failed to fetch user info"],
    ["a 403", () => json({}, 403), "error:Failed to fetch user info"],
    ["a no-auth envelope", () => json({ code: 1, message: "no auth: token revoked" }), "error:no auth: token revoked"],
  ])("signs out locally on %s", async (_name, answer, toast) => {
    routes["/api/user/get-user-info"] = answer;
    signIn();
    mount();
    expect(await screen.findByRole("button", { name: "Sign In" })).toBeInTheDocument();
    expect(hasDesktopAccessToken()).toBe(false);
    expect(toasts).toEqual([toast]);
    expect(sync.resetSyncState).toHaveBeenCalled();
  });

  it.each([
    ["a network failure", () => Promise.reject(new TypeError("Failed to fetch"))],
    ["a 502", () => json({}, 502)],
    ["another error envelope", () => json({ code: 5, message: "maintenance" })],
  ])("keeps the tokens and shows the token's identity on %s", async (_name, answer) => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    routes["/api/user/get-user-info"] = answer;
    signIn();
    mount();
    await openMenu();
    expect(screen.getByText("Token Name")).toBeInTheDocument();
    expect(screen.getByText("Basic profile mode")).toBeInTheDocument();
    expect(hasDesktopAccessToken()).toBe(true);
    expect(toasts).toEqual([]);
  });

  it("names a user without a name in the interface language, and a language switch loads no profile", async () => {
    routes["/api/user/get-user-info"] = () => json({ code: 0, data: { id: "u1", name: "", email: "" } });
    signIn();
    mount();
    await openMenu();
    expect(screen.getByRole("menu")).toHaveTextContent("User");
    await vi.waitFor(() => expect(toasts).toEqual(["success:Profile synced"]));
    await act(() => i18n.changeLanguage("zh"));
    // The open menu stays open and follows the language.
    await vi.waitFor(() => expect(screen.getByRole("menu")).toHaveTextContent("用户"));
    expect(document.querySelector('[data-slot="user-menu-trigger"]')).toHaveAttribute("aria-label", "用户");
    // No second load: the button never turns into the spinner, and no second "synced".
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(requests.filter((r) => r.path === "/api/user/get-user-info")).toHaveLength(1);
    expect(document.querySelector('[data-slot="user-menu-loading"]')).toBeNull();
    expect(toasts).toEqual(["success:Profile synced"]);
  });

  it("stays signed in when the sign-out request cannot be made, and signs out after any answer", async () => {
    signIn();
    mount();
    await openMenu();
    routes["/api/auth/sign-out"] = () => Promise.reject(new TypeError("Failed to fetch"));
    await userEvent.click(screen.getByRole("menuitem", { name: "Sign Out" }));
    expect(toasts.at(-1)).toBe("error:Sign out failed");
    expect(hasDesktopAccessToken()).toBe(true);

    routes["/api/auth/sign-out"] = () => json({ error: "x" }, 500);
    await openMenu();
    await userEvent.click(screen.getByRole("menuitem", { name: "Sign Out" }));
    expect(await screen.findByRole("button", { name: "Sign In" })).toBeInTheDocument();
    expect(toasts.at(-1)).toBe("success:Signed out");
    expect(hasDesktopAccessToken()).toBe(false);
    const signOut = requests.find((r) => r.path === "/api/auth/sign-out")!;
    expect(signOut.init).toMatchObject({ method: "POST", body: "{}", credentials: "include" });
  });

  it("gives the focus back to Sign In when Escape closes the sign-in dialog", async () => {
    mount();
    const login = screen.getByRole("button", { name: "Sign In" });
    login.focus();
    await userEvent.keyboard("{Enter}");
    expect(await screen.findByRole("dialog")).toBeInTheDocument();
    await userEvent.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await waitFor(() => expect(login).toHaveFocus());
  });

  it("reacts to the sign-in events", async () => {
    mount();
    expect(screen.getByRole("button", { name: "Sign In" })).toBeInTheDocument();
    expect(requests).toEqual([]);
    act(() => void window.dispatchEvent(new CustomEvent("desktop-auth:error", { detail: { code: "x", message: "" } })));
    expect(toasts).toEqual(["error:Desktop sign-in failed"]);

    signIn();
    act(() => void window.dispatchEvent(new CustomEvent("desktop-auth:success")));
    await openMenu();
    expect(toasts).toContain("success:Desktop sign-in succeeded");
    expect(sync.syncNow).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
  });
});
