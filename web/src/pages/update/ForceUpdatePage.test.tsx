import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { i18n as I18n } from "i18next";
import { I18nextProvider } from "react-i18next";
import { createMemoryRouter, RouterProvider } from "react-router";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import AuthLayout from "@/auth/AuthLayout";
import { FakeShell } from "@/test/fakeShell";
import { createTestI18n } from "@/test/shellI18n";
import ForceUpdatePage from "./ForceUpdatePage";

const seam = vi.hoisted(() => ({ syncs: 0 }));
vi.mock("@/auth/accountSync", () => ({
  accountSync: () => ({
    syncNow: async () => {
      seam.syncs += 1;
    },
    resetSyncState: () => undefined,
  }),
}));
vi.mock("@/lib/apiBase", () => ({ apiBaseUrl: "http://127.0.0.1:9" }));
vi.mock("sonner", () => ({ toast: Object.assign(() => undefined, { loading: () => 1, error: () => 1, success: () => 1 }) }));

let i18n: I18n;
beforeAll(async () => {
  i18n = await createTestI18n("en");
});
afterEach(() => {
  cleanup();
  FakeShell.uninstall();
});

function show(element: React.ReactElement) {
  return render(<I18nextProvider i18n={i18n}>{element}</I18nextProvider>);
}

describe("ForceUpdatePage", () => {
  it.each([
    ["outside the shell", undefined, "-", "N/A"],
    ["a status without a success", { shouldForceUpdate: true, effectiveFailCount: 20, lastSuccessAtMs: null }, "20", "N/A"],
    ["a last success of 0", { shouldForceUpdate: true, effectiveFailCount: 21, lastSuccessAtMs: 0 }, "21", "N/A"],
  ])("shows %s", async (_name, status, count, last) => {
    if (status) FakeShell.install().handle("updater_guard_get_status", () => status);
    show(<ForceUpdatePage />);
    expect(await screen.findByText("Update App")).toBeTruthy();
    await waitFor(() => expect(document.querySelector("[data-slot=fail-count] span")?.textContent).toBe(count));
    expect(document.querySelector("[data-slot=last-success] span")?.textContent).toBe(last);
  });

  it("retries without counting a failure and shows the refreshed status", async () => {
    const shell = FakeShell.install();
    let status = { shouldForceUpdate: true, effectiveFailCount: 20, lastSuccessAtMs: null as number | null };
    let finishCheck: (value: unknown) => void = () => undefined;
    shell.handle("updater_guard_get_status", () => status);
    shell.handle("plugin:updater|check", () => new Promise((resolve) => (finishCheck = resolve)));
    shell.handle("updater_guard_report_success", () => {
      status = { shouldForceUpdate: false, effectiveFailCount: 0, lastSuccessAtMs: Date.UTC(2026, 11, 15, 12) };
      return status;
    });
    show(<ForceUpdatePage />);
    const button = await screen.findByRole("button", { name: "Retry update" });
    await userEvent.click(button);
    expect(button.textContent).toBe("Checking...");
    expect((button as HTMLButtonElement).disabled).toBe(true);
    await act(async () => finishCheck(null));
    await waitFor(() => expect(button.textContent).toBe("Retry update"));
    expect(document.querySelector("[data-slot=fail-count] span")?.textContent).toBe("0");
    expect(document.querySelector("[data-slot=last-success] span")?.textContent).toBe(
      new Date(Date.UTC(2026, 11, 15, 12)).toLocaleString(),
    );
    expect(shell.calls.filter((c) => c.cmd === "plugin:updater|check")).toHaveLength(1);
  });
});

describe("AuthLayout", () => {
  it("moves to the forced page in place of the current entry once the guard forces", async () => {
    const shell = FakeShell.install();
    shell.handle("plugin:updater|check", () => Promise.reject("Could not fetch a valid release JSON from the remote"));
    shell.handle("updater_guard_report_failure", () => ({ shouldForceUpdate: true, effectiveFailCount: 20, lastSuccessAtMs: null }));
    const router = createMemoryRouter(
      [
        { path: "/", element: <AuthLayout />, children: [{ path: "tasks", element: <p>tasks page</p> }] },
        { path: "/force-update", element: <p>forced</p> },
      ],
      { initialEntries: ["/", "/tasks"], initialIndex: 1 },
    );
    show(<RouterProvider router={router} />);
    expect(await screen.findByText("forced")).toBeTruthy();
    expect(router.state.location.pathname).toBe("/force-update");
    expect(router.state.historyAction).toBe("REPLACE");
    expect(shell.calls.filter((c) => c.cmd === "plugin:updater|check")).toHaveLength(1);
  });

  it("syncs favourites on the online and sign-in events while mounted", async () => {
    FakeShell.install();
    seam.syncs = 0;
    const router = createMemoryRouter([{ path: "/", element: <AuthLayout />, children: [{ index: true, element: <p>home</p> }] }]);
    const view = show(<RouterProvider router={router} />);
    await screen.findByText("home");
    expect(seam.syncs).toBe(0);
    window.dispatchEvent(new Event("online"));
    window.dispatchEvent(new CustomEvent("desktop-auth:success"));
    expect(seam.syncs).toBe(2);
    view.unmount();
    window.dispatchEvent(new Event("online"));
    expect(seam.syncs).toBe(2);
  });
});
