import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { createMemoryRouter, RouterProvider } from "react-router";
import { i18n, initI18n } from "@/i18n/i18n";
import { ThemeProvider } from "@/theme";
import { FakeShell } from "@/test/fakeShell";
import { routes } from "./routes";

const localesDir = resolve(__dirname, "../../public/locales");
const requests: string[] = [];

beforeAll(async () => {
  vi.stubGlobal("fetch", async (url: string) => {
    requests.push(url);
    const match = /^\/locales\/([^/]+)\/([^/]+)\.json$/.exec(url);
    try {
      return new Response(readFileSync(resolve(localesDir, match![1], `${match![2]}.json`), "utf8"));
    } catch {
      return new Response("", { status: 404 });
    }
  });
  await initI18n(i18n);
  await i18n.changeLanguage("en");
  // The first import of the shell is slow under a loaded test run; keep it out of the cases.
  await Promise.all([import("@/layout/RootPage"), import("@/auth/AuthLayout"), import("@/pages/home/HomePage")]);
}, 30000);

beforeEach(() => {
  FakeShell.install();
});

afterEach(() => {
  FakeShell.uninstall();
  vi.restoreAllMocks();
});

function renderAt(path: string) {
  const router = createMemoryRouter(routes, { initialEntries: [path] });
  render(
    <ThemeProvider>
      <RouterProvider router={router} />
    </ThemeProvider>,
  );
  return router;
}

const shell = () => document.querySelector('[data-slot="app-shell"]');
const pageShown = () => document.querySelector("[data-page]")?.getAttribute("data-page") ?? null;

describe("route table", () => {
  it.each([
    { path: "/", page: "home", inShell: true, loads: "home" },
    { path: "/tasks", page: "tasks", inShell: true, loads: "tasks" },
    { path: "/favorite/commands", page: "favorite-commands", inShell: true, loads: "ffmpeg" },
    { path: "/ffmpeg/version-manager", page: "version-manager", inShell: true, loads: "ffmpeg" },
    { path: "/ffmpeg/model-manager", page: "model-manager", inShell: true, loads: "ffmpeg" },
    { path: "/force-update", page: "force-update", inShell: false, loads: "common" },
  ])("$path renders its view", async ({ path, page, inShell, loads }) => {
    renderAt(path);
    await waitFor(() => expect(pageShown()).toBe(page), { timeout: 10000 });
    expect(shell() !== null).toBe(inShell);
    expect(i18n.hasLoadedNamespace(loads)).toBe(true);
  });

  it.each(["/favorite", "/ffmpeg"])("%s shows the shell with an empty content area", async (path) => {
    renderAt(path);
    await waitFor(() => expect(shell()).not.toBeNull(), { timeout: 5000 });
    expect(document.querySelector('[data-slot="app-content"]')?.children).toHaveLength(0);
  });

  it("shows the crash page over the whole window for an unknown path and returns home from it", async () => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const router = renderAt("/nowhere");
    await screen.findByText("页面正如流星般坠落...", undefined, { timeout: 5000 });
    expect(shell()).toBeNull();
    const routeLines = consoleError.mock.calls.filter((call) => call[0] === "Route Error Caught:");
    expect(routeLines).toHaveLength(1);
    expect(routeLines[0][1]).toMatchObject({ status: 404 });

    await userEvent.click(screen.getByRole("button", { name: /返回首页/ }));
    await waitFor(() => expect(pageShown()).toBe("home"), { timeout: 5000 });
    expect(shell()).not.toBeNull();
    expect(router.state.location.pathname).toBe("/");
  });

  it("lands a page that throws while rendering on the crash page", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    vi.doMock("@/pages/tasks/TaskHistoryPage", () => ({
      default: () => {
        throw new Error("render failed");
      },
    }));
    renderAt("/tasks");
    await screen.findByText("页面正如流星般坠落...", undefined, { timeout: 5000 });
    expect(shell()).toBeNull();
    vi.doUnmock("@/pages/tasks/TaskHistoryPage");
  });

  it("loads a namespace only when a route first needs it", async () => {
    const before = requests.filter((url) => url.endsWith("/tasks.json")).length;
    renderAt("/tasks");
    await waitFor(() => expect(pageShown()).toBe("tasks"), { timeout: 5000 });
    const router = renderAt("/tasks");
    await act(async () => {
      await router.navigate("/");
    });
    expect(requests.filter((url) => url.endsWith("/tasks.json")).length - before).toBeLessThanOrEqual(1);
  });
});
