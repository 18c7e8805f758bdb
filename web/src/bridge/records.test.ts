import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { getUserInfoApi } from "@/auth/userApi";
import { FakeShell } from "@/test/fakeShell";
import { useFavoriteCommandsStore } from "@/stores/favoriteCommandsStore";
import { ffmpegStoreDefaults, useFfmpegStore } from "@/stores/ffmpeg_store";
import { useModelStore } from "@/stores/model_store";
import { useTaskHistoryStore } from "@/stores/taskHistoryStore";
import { loadUpdaterGuardStatus } from "@/update/updater";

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
