import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { I18nextProvider } from "react-i18next";
import { createMemoryRouter, RouterProvider } from "react-router";
import { MotionGlobalConfig } from "motion/react";
import { vi } from "vitest";
import type { i18n as I18n } from "i18next";
import { createTestI18n } from "@/test/shellI18n";
import { useAppStore } from "@/stores/app_store";
import { Sidebar } from "./Sidebar";
import { AppHeader } from "./AppHeader";
import { useSidebar } from "./useSidebar";
import { badgeText, belongsToDestination, isEntryActive } from "./navigationRules";

// The header's controls are covered on their own; here they only take space.
vi.mock("@/theme", () => ({ ThemeToggle: () => null, LanguageSwitcher: () => null }));
vi.mock("@/help/HelpDialog", () => ({ HelpDialog: () => null }));

let i18n: I18n;
beforeAll(async () => {
  MotionGlobalConfig.skipAnimations = true;
  i18n = await createTestI18n("en");
});
afterEach(() => vi.restoreAllMocks());
beforeEach(() => {
  localStorage.clear();
  useAppStore.setState({ unreadFinishedCount: 0 });
});

function renderAt(element: React.ReactNode, path: string, history: string[] = [path]) {
  const router = createMemoryRouter([{ path: "*", element }], { initialEntries: history, initialIndex: history.length - 1 });
  render(
    <I18nextProvider i18n={i18n}>
      <RouterProvider router={router} />
    </I18nextProvider>,
  );
  return router;
}

const aside = () => document.querySelector('[data-slot="sidebar"]') as HTMLElement;
const toggle = () => document.querySelector('[data-slot="sidebar-toggle"]') as HTMLElement;

describe("sidebar stored state", () => {
  it.each([
    ["absent", null, "expanded", "1"],
    ["1", "1", "expanded", "1"],
    ["0", "0", "collapsed", "0"],
    ["other text", "true", "collapsed", "0"],
  ])("%s", (_name, stored, state, written) => {
    if (stored !== null) localStorage.setItem("sidebar_open", stored);
    renderAt(<Sidebar />, "/");
    expect(aside()).toHaveAttribute("data-state", state);
    expect(aside().style.width).toBe(state === "expanded" ? "10rem" : "4.25rem");
    expect(localStorage.getItem("sidebar_open")).toBe(written);
    const collapsed = state === "collapsed";
    const hiddenWhenCollapsed = [
      document.querySelector('[data-slot="sidebar-brand-text"]')!,
      ...document.querySelectorAll('[data-slot="sidebar-entry-label"]'),
    ];
    for (const el of hiddenWhenCollapsed) expect(el.classList.contains("hidden")).toBe(collapsed);
    const heading = screen.getByText("Quick Access");
    expect(heading.classList.contains("invisible")).toBe(collapsed);
    for (const icon of document.querySelectorAll('[data-slot="sidebar-entry-icon"]'))
      expect(icon.classList.contains(collapsed ? "size-7" : "size-8")).toBe(true);
    expect(toggle()).toHaveAttribute("title", collapsed ? "Expand sidebar" : "Collapse sidebar");
  });

  it("the handle flips the state and the stored value follows each click", async () => {
    renderAt(<Sidebar />, "/");
    await userEvent.click(toggle());
    expect(aside()).toHaveAttribute("data-state", "collapsed");
    expect(localStorage.getItem("sidebar_open")).toBe("0");
    await userEvent.click(toggle());
    expect(aside()).toHaveAttribute("data-state", "expanded");
    expect(localStorage.getItem("sidebar_open")).toBe("1");
  });

  it("useSidebar outside its provider throws", () => {
    const Probe = () => {
      useSidebar();
      return null;
    };
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow("useSidebar must be used within a SidebarProvider");
  });
});

describe("sidebar entries", () => {
  it.each([
    ["/", "Home"],
    ["/tasks", "Tasks"],
    ["/tasks/42", "Tasks"],
    ["/ffmpeg/model-manager", "Models"],
    ["/favorite", null],
  ])("at %s the active entry is %s", (path, activeLabel) => {
    renderAt(<Sidebar />, path);
    const active = [...document.querySelectorAll('[data-slot="sidebar-entry"][data-active]')].map((e) => e.textContent);
    expect(active).toEqual(activeLabel ? [activeLabel] : []);
  });

  it("shows the entries in table order and navigates on click", async () => {
    const router = renderAt(<Sidebar />, "/");
    const labels = [...document.querySelectorAll('[data-slot="sidebar-entry-label"]')].map((e) => e.textContent);
    expect(labels).toEqual(["Home", "Tasks", "Favorite", "Models", "Version Manager"]);
    await userEvent.click(screen.getByText("Version Manager"));
    expect(router.state.location.pathname).toBe("/ffmpeg/version-manager");
  });

  it("badges the tasks entry from the store", () => {
    renderAt(<Sidebar />, "/");
    const tasks = screen.getByText("Tasks").closest("button")!;
    expect(within(tasks).queryByText(/\d/)).toBeNull();
    act(() => useAppStore.setState({ unreadFinishedCount: 150 }));
    expect(within(tasks).getByText("99+")).toBeInTheDocument();
  });

  it.each([
    [0, null],
    [-3, null],
    [Number.NaN, null],
    ["7", null],
    [undefined, null],
    [7, "7"],
    [99, "99"],
    [100, "99+"],
  ])("badge for %p is %p", (count, text) => {
    expect(badgeText(count)).toBe(text);
  });

  it("pure active test is prefix based, the header's test is per segment", () => {
    expect(isEntryActive("/tasks", "/tasksfoo")).toBe(true);
    expect(belongsToDestination("/tasksfoo", ["/", "/tasks"])).toBe(false);
  });
});

describe("header back button", () => {
  const back = () => document.querySelector('[data-slot="back-button"]');

  it.each([
    ["/", false],
    ["/tasks", false],
    ["/favorite/commands", false],
    ["/ffmpeg/model-manager", false],
    ["/ffmpeg/version-manager", false],
    ["/tasks/details", false],
    ["/ffmpeg", true],
    ["/favorite", true],
    ["/tasksx", true],
    ["/nowhere", true],
  ])("at %s shown: %s", (path, shown) => {
    renderAt(<AppHeader />, path);
    expect(back() !== null).toBe(shown);
  });

  it("with one history entry replaces it with /", async () => {
    vi.spyOn(window.history, "length", "get").mockReturnValue(1);
    const router = renderAt(<AppHeader />, "/ffmpeg");
    await userEvent.click(back()!);
    expect(router.state.location.pathname).toBe("/");
    expect(router.state.historyAction).toBe("REPLACE");
  });

  it("with more history goes one step back", async () => {
    vi.spyOn(window.history, "length", "get").mockReturnValue(3);
    const router = renderAt(<AppHeader />, "/favorite", ["/tasks", "/favorite"]);
    await userEvent.click(back()!);
    expect(router.state.location.pathname).toBe("/tasks");
    expect(router.state.historyAction).toBe("POP");
  });
});
