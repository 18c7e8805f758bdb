import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { getUserInfoApi } from "@/auth/userApi";
import { FakeShell } from "@/test/fakeShell";
import { useFavoriteCommandsStore } from "@/stores/favoriteCommandsStore";
import { ffmpegStoreDefaults, useFfmpegStore } from "@/stores/ffmpeg_store";
import { useModelStore } from "@/stores/model_store";
import { useTaskHistoryStore } from "@/stores/taskHistoryStore";
import { loadUpdaterGuardStatus } from "@/update/updater";
import { appStoreDefaults, mergeStored as mergeQuickAccess, useAppStore } from "@/stores/app_store";
import { mergeStored as mergeFfmpeg } from "@/stores/ffmpeg_mappers";
import { persistedStorage } from "@/stores/persistedStorage";

let shell: FakeShell;
beforeEach(() => {
  shell = FakeShell.install();
  localStorage.clear();
});
afterEach(() => {
  FakeShell.uninstall();
  vi.unstubAllGlobals();
});

const ffmpeg = () => {
  useFfmpegStore.setState(ffmpegStoreDefaults);
  return useFfmpegStore.getState();
};
// Every field of the wrong type, and a row without its key.
const hostile = { version: 7.1, source: { x: 1 }, publishedAt: 20260313, os: ["linux"], arch: 5, name: null, title: 3, command: [], status: {}, installed: "yes", updatedAt: "1", created_at: "2", error_message: { m: 1 } };

// Each road by which a record the page did not make reaches it: its store, as the page calls it.
describe("every reader of outside records gives the page its own types", () => {
  it.each([
    ["installed builds", "list_installed_ffmpeg_versions", [{ rowKey: "b", ...hostile }], async () => (await ffmpeg().loadInstalled(), useFfmpegStore.getState().installedVersions),
      [{ rowKey: "b", version: "7.1", source: "", publishedAt: "20260313", os: "", arch: "5", installed: false, updatedAt: 0, downloadState: "not_downloaded" }]],
    ["the catalogue", "list_ffmpeg_versions", { list: [{ rowKey: "c", ...hostile }, hostile], total: "2" }, async () => (await ffmpeg().loadRemote(), useFfmpegStore.getState().remoteVersions),
      [{ rowKey: "c", version: "7.1", releaseDate: "20260313", arch: "5" }]],
    ["models", "list_ffmpeg_models", [{ id: "m", ...hostile, fileSize: "9" }], async () => (await useModelStore.getState().load(), useModelStore.getState().models),
      [{ id: "m", name: "", version: "7.1", fileSize: null, installed: false }]],
    ["favourites", "list_favorite_commands", [{ id: "f", ...hostile, syncState: "odd" }, { title: "no id" }], async () => (await useFavoriteCommandsStore.getState().loadPage({ search: "", pageIndex: 0, sorting: [] })).rows,
      [{ id: "f", title: "3", command: "", createdAt: 0, syncState: "synced" }]],
    ["task history", "get_task_history", [{ id: 7, ...hostile }], async () => (await useTaskHistoryStore.getState().loadPage({ limit: 11, offset: 0, keyword: "", sortBy: "created_at", sortOrder: "desc" })).rows,
      [{ id: "7", status: "", created_at: 0, error_message: null }]],
    ["the update guard", "updater_guard_get_status", { shouldForceUpdate: "true", effectiveFailCount: "3" }, () => loadUpdaterGuardStatus(),
      { shouldForceUpdate: false, effectiveFailCount: 0, lastSuccessAtMs: null }],
    ["a catalogue refresh", "refresh_ffmpeg_versions", { source: 1, fetched: "5" }, () => ffmpeg().refreshRemoteVersions(),
      { source: "1", fetched: 0 }],
  ])("%s", async (_name, command, reply, read, expected) => {
    shell.handle(command, () => reply);
    const got = await read();
    expect(got).toMatchObject(expected as object);
    if (Array.isArray(expected)) expect(got).toHaveLength(expected.length);
  });

  it("the account profile", async () => {
    const data = { id: "u1", name: { first: "N" }, email: 5 };
    vi.stubGlobal("fetch", vi.fn(async () => new Response(JSON.stringify({ code: 0, data }), { status: 200 })));
    await expect(getUserInfoApi("http://127.0.0.1:9")).resolves.toEqual({ id: "u1", name: "", email: "5" });
  });

  it("the quick-access store as stored", async () => {
    localStorage.setItem(
      "app_store",
      JSON.stringify({ state: { pinnedPaths: "/tasks", recentPaths: ["/a", 3], usageCounts: { "/a": 2, "/b": "9" }, unreadFinishedCount: "4" }, version: 0 }),
    );
    vi.resetModules();
    const { useAppStore } = await import("@/stores/app_store");
    expect(useAppStore.getState()).toMatchObject({ pinnedPaths: [], recentPaths: ["/a"], usageCounts: { "/a": 2 }, unreadFinishedCount: 0 });
    expect(() => useAppStore.getState().pinQuickAccess("/x")).not.toThrow();
  });
});

// The readers beside the records: a stored state over the current one, the server's envelope,
// the stored envelope. Each hostile value either reads as its kind or leaves what was there.
describe("hostile stored and received values beside the records", () => {
  const quickAccess = () => ({ ...useAppStore.getState(), ...appStoreDefaults, pinnedPaths: ["/kept"], usageCounts: { "/kept": 1 }, unreadFinishedCount: 2 });
  it.each([
    ["a list as a record of indices", { pinnedPaths: { 0: "/a" } }, { pinnedPaths: ["/kept"] }],
    ["a list of mixed entries", { recentPaths: ["/a", 3, null, ["/b"]] }, { recentPaths: ["/a"] }],
    ["null for a list", { pinnedPaths: null }, { pinnedPaths: ["/kept"] }],
    ["counts as a list", { usageCounts: [3] }, { usageCounts: { "/kept": 1 } }],
    ["counts that are fractions, negative, text or past 2^53", { usageCounts: { "/a": 1.5, "/b": -1, "/c": "9", "/d": 2 ** 53, "/e": 2 } }, { usageCounts: { "/e": 2 } }],
    ["a count as text", { unreadFinishedCount: "4" }, { unreadFinishedCount: 2 }],
    ["a negative count", { unreadFinishedCount: -1 }, { unreadFinishedCount: 2 }],
    ["a count past 2^53", { unreadFinishedCount: 2 ** 53 }, { unreadFinishedCount: 2 }],
    ["a count of 0", { unreadFinishedCount: 0 }, { unreadFinishedCount: 0 }],
  ])("quick access: %s", (_name, stored, expected) => {
    const merged = mergeQuickAccess(stored, quickAccess());
    expect(merged).toMatchObject(expected);
    expect(typeof merged.pinQuickAccess).toBe("function");
  });

  const builds = () => ({ ...ffmpeg(), runtimeVersion: "7.0", runtimeExecutablePath: "/usr/bin/ffmpeg", sourceMessage: { key: "source.loading" as const } });
  it.each([
    ["a path as a number", { runtimeExecutablePath: 7 }, { runtimeExecutablePath: "/usr/bin/ffmpeg" }],
    ["no path", { runtimeExecutablePath: null }, { runtimeExecutablePath: null }],
    ["a version as a number", { runtimeVersion: 7.1 }, { runtimeVersion: "7.0" }],
    ["a source line the page has no key for", { sourceMessage: { key: "source.other" } }, { sourceMessage: { key: "source.loading" } }],
    ["a source line that is text", { sourceMessage: "source.loaded_count" }, { sourceMessage: { key: "source.loading" } }],
    ["no source line", { sourceMessage: null }, { sourceMessage: null }],
    ["placeholders of every kind", { sourceMessage: { key: "source.loaded_count", values: { count: 3, name: "n", bad: {}, inf: "x", list: [1] } } },
      { sourceMessage: { key: "source.loaded_count", values: { count: 3, name: "n", inf: "x" } } }],
    ["placeholders as a list", { sourceMessage: { key: "source.loaded_count", values: [3] } }, { sourceMessage: { key: "source.loaded_count" } }],
    ["installed builds as one record", { installedVersions: { rowKey: "a" } }, { installedVersions: [] }],
    ["installed builds with one readable", { installedVersions: [{ rowKey: "a", version: 7 }, { version: "no key" }, 5] }, { installedVersions: [{ rowKey: "a", version: "7" }] }],
  ])("FFmpeg builds: %s", (_name, stored, expected) => {
    expect(mergeFfmpeg(stored, builds())).toMatchObject(expected);
  });

  it.each([
    ["a code as text", { code: "0", data: { id: "u" } }, "Failed to fetch user info"],
    ["a message as a number", { code: 5, message: 5 }, "Failed to fetch user info"],
    ["a message as a record", { code: 5, message: { text: "no auth" } }, "Failed to fetch user info"],
    ["a list", [0, { id: "u" }], "Failed to fetch user info"],
    ["a text", "ok", "Failed to fetch user info"],
    ["null", null, "Failed to fetch user info"],
    ["the server's own words", { code: 7, message: "busy" }, "busy"],
  ])("the account profile's envelope: %s", async (_name, body, message) => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response(JSON.stringify(body), { status: 200 })));
    await expect(getUserInfoApi("http://127.0.0.1:9")).rejects.toThrow(message);
  });

  it.each([
    ["a number", "5", null],
    ["a list", "[{\"state\":{}}]", null],
    ["null", "null", null],
    ["no version", `{"state":{"a":1}}`, { state: { a: 1 } }],
    ["a version as text", `{"state":1,"version":"0"}`, { state: 1 }],
    ["a version", `{"state":[],"version":2}`, { state: [], version: 2 }],
    ["no state", `{"version":2}`, { state: undefined, version: 2 }],
  ])("the stored envelope: %s", (_name, text, expected) => {
    localStorage.setItem("k", text);
    expect(persistedStorage({ label: "K" }).getItem("k")).toStrictEqual(expected);
  });
});
