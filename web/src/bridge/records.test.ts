import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { getUserInfoApi } from "@/auth/userApi";
import { FakeShell } from "@/test/fakeShell";
import { BackendBridge } from "./BackendBridge";

let shell: FakeShell;
beforeEach(() => {
  shell = FakeShell.install();
  localStorage.clear();
});
afterEach(() => {
  FakeShell.uninstall();
  vi.unstubAllGlobals();
});

const bridge = () => BackendBridge.getInstance();
// Every field of the wrong type, and a row without its key.
const hostile = { version: 7.1, source: { x: 1 }, publishedAt: 20260313, os: ["linux"], arch: 5, name: null, title: 3, command: [], status: {}, installed: "yes", updatedAt: "1", created_at: "2", error_message: { m: 1 } };

describe("every reader of outside records gives the page its own types", () => {
  it.each([
    ["installed builds", "list_installed_ffmpeg_versions", [{ rowKey: "b", ...hostile }], () => bridge().listInstalledFfmpegVersions(),
      [{ rowKey: "b", version: "7.1", source: "", publishedAt: "20260313", os: "", arch: "5", installed: false, updatedAt: 0, downloadState: "not_downloaded" }]],
    ["the catalogue", "list_ffmpeg_versions", { list: [{ rowKey: "c", ...hostile }, hostile], total: "2" }, async () => (await bridge().listFfmpegVersions()).list,
      [{ rowKey: "c", version: "7.1", publishedAt: "20260313" }]],
    ["models", "list_ffmpeg_models", [{ id: "m", ...hostile, fileSize: "9" }], () => bridge().listFfmpegModels(),
      [{ id: "m", name: "", version: "7.1", fileSize: null, installed: false }]],
    ["favourites", "list_favorite_commands", [{ id: "f", ...hostile, syncState: "odd" }, { title: "no id" }], () => bridge().listFavoriteCommands(),
      [{ id: "f", title: "3", command: "", createdAt: 0, syncState: "synced" }]],
    ["task history", "get_task_history", [{ id: 7, ...hostile }], () => bridge().getTaskHistory(),
      [{ id: "7", status: "", created_at: 0, error_message: null }]],
    ["the update guard", "updater_guard_get_status", { shouldForceUpdate: "true", effectiveFailCount: "3" }, () => bridge().updaterGuardGetStatus(),
      { shouldForceUpdate: false, effectiveFailCount: 0, lastSuccessAtMs: null }],
    ["a catalogue refresh", "refresh_ffmpeg_versions", { source: 1, fetched: "5" }, () => bridge().refreshFfmpegVersions(),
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
