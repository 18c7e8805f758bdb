import { act, fireEvent, render, screen } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import type { i18n as I18n } from "i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "@/test/fakeShell";
import { toasts } from "@/test/recordedToasts";
import { createTestI18n } from "@/test/shellI18n";
import { AuthDialog } from "./AuthDialog";
import { clearDesktopAuth, desktopAuthStoreFlushed, getDesktopAuthItem, loadDesktopAuthStore } from "./desktopAuthStore";

vi.mock("@/lib/apiBase", () => ({ apiBaseUrl: "https://api.example.test" }));
vi.mock("sonner", () => import("@/test/recordedToasts"));

let shell: FakeShell;
let i18n: I18n;
beforeEach(async () => {
  i18n = await createTestI18n("en");
  toasts.length = 0;
  shell = FakeShell.install();
  shell.handle("auth_store_load", () => ({}));
  await loadDesktopAuthStore();
});
afterEach(async () => {
  vi.useRealTimers();
  clearDesktopAuth();
  await desktopAuthStoreFlushed();
  FakeShell.uninstall();
});

function show(props: Partial<Parameters<typeof AuthDialog>[0]> = {}) {
  const onOpenChange = vi.fn();
  const onSuccess = vi.fn();
  const view = render(
    <I18nextProvider i18n={i18n}>
      <AuthDialog open onOpenChange={onOpenChange} onSuccess={onSuccess} {...props} />
    </I18nextProvider>,
  );
  return { onOpenChange, onSuccess, view };
}

const browserButton = () => screen.getByRole("button", { name: /Sign in with browser|Retry browser sign-in/ });
const stateName = () => document.querySelector("[data-slot=auth-dialog]")?.getAttribute("data-state-name");
async function flush() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

describe("AuthDialog", () => {
  it("waits for the callback with a countdown, times out at 90 s, then offers a retry", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout"] });
    show();
    fireEvent.click(browserButton());
    // The challenge's digest runs outside the page's timers.
    await vi.waitFor(() => expect(stateName()).toBe("pending_callback"));
    // The countdown starts in an effect after the render.
    await flush();
    expect(toasts).toEqual(["success:Browser opened, please complete authorization"]);
    expect(screen.getByText("90s remaining")).toBeInTheDocument();
    expect(screen.getByText(/complete authorization in browser/)).toBeInTheDocument();
    expect(browserButton()).toBeDisabled();

    act(() => vi.advanceTimersByTime(30_000));
    expect(screen.getByText("60s remaining")).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(60_000));
    expect(stateName()).toBe("timeout");
    expect(screen.getByText("No callback received for a while, you can retry")).toBeInTheDocument();
    expect(browserButton()).toHaveTextContent("Retry browser sign-in");
    expect(browserButton()).toBeEnabled();
    // The timeout cancels nothing: the pending sign-in still stands.
    expect(getDesktopAuthItem("auth:desktop:oauth:state")).not.toBeNull();
  });

  it("cancel ends the pending sign-in and empties the field", async () => {
    show();
    fireEvent.change(screen.getByPlaceholderText(/paste callback URL/), { target: { value: "draft" } });
    fireEvent.click(browserButton());
    await vi.waitFor(() => expect(stateName()).toBe("pending_callback"));
    fireEvent.click(screen.getByRole("button", { name: "Cancel current sign-in" }));
    expect(stateName()).toBe("idle");
    expect(getDesktopAuthItem("auth:desktop:oauth:state")).toBeNull();
    expect(screen.getByPlaceholderText(/paste callback URL/)).toHaveValue("");
  });

  it("shows the opener's failure in the dialog and a toast", async () => {
    shell.handle("plugin:opener|open_url", () => Promise.reject("no browser here"));
    show();
    fireEvent.click(browserButton());
    await vi.waitFor(() => expect(stateName()).toBe("error"));
    expect(screen.getByText("no browser here")).toBeInTheDocument();
    expect(toasts).toEqual(["error:no browser here"]);
  });

  it("follows the window events: exchanging, then success closes it without a toast of its own", async () => {
    const { onOpenChange, onSuccess } = show();
    act(() => void window.dispatchEvent(new CustomEvent("desktop-auth:exchanging")));
    expect(stateName()).toBe("exchanging");
    expect(screen.getByText("Callback received, completing sign-in...")).toBeInTheDocument();
    expect(screen.getByPlaceholderText(/paste callback URL/)).toBeDisabled();
    act(() => void window.dispatchEvent(new CustomEvent("desktop-auth:success")));
    expect(onOpenChange).toHaveBeenCalledWith(false);
    expect(onSuccess).toHaveBeenCalledTimes(1);
    expect(toasts).toEqual([]);
  });

  it("shows the mapped message of an error event in its fixed Chinese, in either language", async () => {
    show();
    act(() => void window.dispatchEvent(new CustomEvent("desktop-auth:error", { detail: { code: "state_mismatch", message: "登录状态校验失败，请重试登录" } })));
    expect(stateName()).toBe("error");
    expect(screen.getByText("登录状态校验失败，请重试登录")).toHaveAttribute("lang", "zh");
    expect(toasts).toEqual(["error:登录状态校验失败，请重试登录"]);
    await act(() => i18n.changeLanguage("zh"));
    expect(screen.getByText("登录状态校验失败，请重试登录")).toHaveAttribute("lang", "zh");
    await act(() => i18n.changeLanguage("en"));
  });

  it("submits the field: a failure in its own message, unmapped, then a success that closes it", async () => {
    const { onOpenChange, onSuccess } = show();
    const field = screen.getByPlaceholderText(/paste callback URL/);
    expect(screen.getByRole("button", { name: "Submit" })).toBeDisabled();
    fireEvent.change(field, { target: { value: "  typed-code " } });
    fireEvent.click(screen.getByRole("button", { name: "Submit" }));
    await flush();
    expect(stateName()).toBe("error");
    expect(screen.getByText("OAuth session expired, please retry")).toBeInTheDocument();
    expect(toasts).toEqual(["error:OAuth session expired, please retry"]);

    fireEvent.click(browserButton());
    await vi.waitFor(() => expect(stateName()).toBe("pending_callback"));
    shell.handle("auth_exchange_code", ({ input }) => {
      expect((input as { code: string }).code).toBe("typed-code");
      return { access_token: "at" };
    });
    fireEvent.click(screen.getByRole("button", { name: "Submit" }));
    await flush();
    expect(onOpenChange).toHaveBeenCalledWith(false);
    expect(onSuccess).toHaveBeenCalledTimes(1);
    expect(toasts.at(-1)).toBe("success:Signed in successfully");
    expect(field).toHaveValue("");
  });
});
