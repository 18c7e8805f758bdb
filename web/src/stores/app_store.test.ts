import { vi } from "vitest";

// Each case needs the store created fresh against what local storage holds at load.
async function loadStore() {
  vi.resetModules();
  // Local storage is synchronous, so the record is read back while the module loads.
  const mod = await import("./app_store");
  return mod.useAppStore;
}

const stored = () => JSON.parse(localStorage.getItem("app_store")!);

beforeEach(() => localStorage.clear());

describe("app_store persistence", () => {
  it("writes nothing until the first change, then the whole state under version 0", async () => {
    const store = await loadStore();
    expect(localStorage.getItem("app_store")).toBeNull();
    store.getState().resetUnreadFinishedCount();
    expect(stored()).toEqual({
      state: { pinnedPaths: [], recentPaths: [], usageCounts: {}, unreadFinishedCount: 0 },
      version: 0,
    });
    expect(Object.keys(stored().state)).toEqual(["pinnedPaths", "recentPaths", "usageCounts", "unreadFinishedCount"]);
  });

  it("merges a version 0 record over the defaults field by field", async () => {
    localStorage.setItem("app_store", JSON.stringify({ state: { unreadFinishedCount: 150, recentPaths: ["/tasks"] }, version: 0 }));
    const s = (await loadStore()).getState();
    expect(s.unreadFinishedCount).toBe(150);
    expect(s.recentPaths).toEqual(["/tasks"]);
    expect(s.pinnedPaths).toEqual([]);
    expect(s.usageCounts).toEqual({});
  });

  it.each([
    ["another version", JSON.stringify({ state: { unreadFinishedCount: 7 }, version: 1 }), true],
    ["text that is not JSON", "{not json", false],
  ])("ignores %s and overwrites it on the next change", async (_name, text, logsError) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    localStorage.setItem("app_store", text);
    const store = await loadStore();
    expect(store.getState().unreadFinishedCount).toBe(0);
    if (logsError) expect(error).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem("app_store")).toBe(text);
    store.getState().pinQuickAccess("/a");
    expect(stored()).toEqual({
      state: { pinnedPaths: ["/a"], recentPaths: [], usageCounts: {}, unreadFinishedCount: 0 },
      version: 0,
    });
    error.mockRestore();
  });

  it("works in memory with a warning per change when local storage is unreachable", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const getter = vi.spyOn(window, "localStorage", "get").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    try {
      const store = await loadStore();
      store.getState().incrementUnreadFinishedCount();
      store.getState().incrementUnreadFinishedCount();
      expect(store.getState().unreadFinishedCount).toBe(2);
      expect(warn).toHaveBeenCalledTimes(2);
    } finally {
      getter.mockRestore();
      warn.mockRestore();
    }
  });
});

describe("app_store actions", () => {
  it("keeps the 10 most recent paths without duplicates while counting every visit", async () => {
    const s = () => store.getState();
    const store = await loadStore();
    for (let i = 0; i < 11; i++) s().recordRecentQuickAccess(`/p${i}`);
    expect(s().recentPaths).toEqual(["/p10", "/p9", "/p8", "/p7", "/p6", "/p5", "/p4", "/p3", "/p2", "/p1"]);
    expect(Object.keys(s().usageCounts)).toHaveLength(11);
    s().recordRecentQuickAccess("/p5");
    expect(s().recentPaths.slice(0, 3)).toEqual(["/p5", "/p10", "/p9"]);
    expect(s().recentPaths.filter((p) => p === "/p5")).toHaveLength(1);
    expect(s().usageCounts["/p5"]).toBe(2);
  });

  it("sorts usage by count, ties in first-counted order", async () => {
    const store = await loadStore();
    const s = store.getState();
    for (const p of ["/b", "/a", "/c", "/a", "/c"]) s.recordRecentQuickAccess(p);
    expect(store.getState().getSortedUsage()).toEqual([
      { path: "/a", count: 2 },
      { path: "/c", count: 2 },
      { path: "/b", count: 1 },
    ]);
  });

  it("pins at the end, moves a pinned path to the end, toggles, and ignores empty paths", async () => {
    const store = await loadStore();
    const s = store.getState();
    s.pinQuickAccess("/a");
    s.pinQuickAccess("/b");
    s.pinQuickAccess("/a");
    expect(store.getState().pinnedPaths).toEqual(["/b", "/a"]);
    s.togglePinQuickAccess("/b");
    s.togglePinQuickAccess("/c");
    expect(store.getState().pinnedPaths).toEqual(["/a", "/c"]);
    s.unpinQuickAccess("/a");
    for (const empty of ["", undefined, null]) {
      s.pinQuickAccess(empty);
      s.togglePinQuickAccess(empty);
      s.recordRecentQuickAccess(empty);
    }
    expect(store.getState().pinnedPaths).toEqual(["/c"]);
    expect(store.getState().recentPaths).toEqual([]);
  });

  it("counts and resets unread finished tasks", async () => {
    const store = await loadStore();
    store.getState().incrementUnreadFinishedCount();
    store.getState().incrementUnreadFinishedCount();
    expect(stored().state.unreadFinishedCount).toBe(2);
    store.getState().resetUnreadFinishedCount();
    expect(stored().state.unreadFinishedCount).toBe(0);
  });
});
