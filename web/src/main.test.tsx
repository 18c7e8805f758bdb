// The entry module's start-up order: each step is replaced by a recorder, then the module runs.
import { describe, expect, it, vi } from "vitest";

const steps = vi.hoisted(() => [] as string[]);

vi.mock("@/bridge/instance", () => {
  steps.push("bridge");
  return { backendBridge: { name: "bridge" } };
});
vi.mock("@/analytics", () => {
  steps.push("analytics manager");
  return { analyticsManager: { init: () => steps.push("analytics init") } };
});
vi.mock("@/errors/ClientErrorReporter", () => ({
  ClientErrorReporter: { getInstance: () => steps.push("error reporter") },
}));
vi.mock("@/i18n/i18n", () => ({
  initI18n: () => {
    steps.push("localisation");
    return new Promise(() => undefined);
  },
  i18nSetUp: () => Promise.resolve(),
}));
vi.mock("@/router/routes", () => ({
  createAppRouter: () => {
    steps.push("router");
    return {};
  },
}));
vi.mock("@/bootstrap/consoleForwarding", () => ({
  installConsoleForwarding: () => steps.push("console forwarding"),
}));
vi.mock("@/auth/desktopAuthStore", () => ({
  loadDesktopAuthStore: (bridge: unknown) => {
    steps.push(`sign-in store with the ${(bridge as { name: string }).name}`);
    return Promise.resolve();
  },
}));
vi.mock("@/bootstrap/deepLinks", () => ({
  wireDeepLinks: (bridge: unknown) => {
    steps.push(`deep links with the ${(bridge as { name: string }).name}`);
    return new Promise(() => undefined);
  },
}));
vi.mock("@/bootstrap/startupNotices", () => ({
  wireStartupNotices: (bridge: unknown) => {
    steps.push(`start-up notices with the ${(bridge as { name: string }).name}`);
    return Promise.resolve();
  },
}));
vi.mock("react-dom/client", () => ({
  createRoot: (element: Element | null) => ({
    render: () => steps.push(`render into #${element?.id}`),
  }),
}));

describe("entry module", () => {
  it("creates the long-lived objects in the fixed order, then renders once", async () => {
    document.body.innerHTML = '<div id="root"></div>';
    const entry = await import("./main");
    await vi.waitFor(() => expect(steps).toContain("start-up notices with the bridge"));
    expect(steps).toEqual([
      "bridge",
      "analytics manager",
      "error reporter",
      "localisation",
      "router",
      "console forwarding",
      "analytics init",
      "sign-in store with the bridge",
      "deep links with the bridge",
      "render into #root",
      "start-up notices with the bridge",
    ]);
    expect(entry.backendBridge).toEqual({ name: "bridge" });
    expect(entry.analyticsManager).toHaveProperty("init");
  });
});
