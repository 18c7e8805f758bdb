import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "@/test/fakeShell";
import { BackendBridge } from "./BackendBridge";
import { BridgeInvokeError } from "./BridgeInvokeError";

const bridge = BackendBridge.getInstance();
let shell: FakeShell;

beforeEach(() => {
  shell = FakeShell.install();
});

afterEach(() => {
  bridge.clear();
  FakeShell.uninstall();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("instance", () => {
  it("is one object however it is reached", () => {
    expect(new BackendBridge()).toBe(bridge);
    expect(BackendBridge.getInstance()).toBe(bridge);
  });
});

describe("command methods", () => {
  const ack = { id: "f1", updatedAt: 1, deletedAt: null, serverVersion: 3, updatedByDeviceId: "d" };
  const task = { task_id: "cli-1-ab", task_type: "ffmpeg", command: "/usr/bin/ffmpeg", args: ["-i", "a.mp4"] };
  const log = { level: "error", category: "js", message: "boom" };

  it.each<[string, (b: BackendBridge) => Promise<unknown>, string, Record<string, unknown>]>([
    ["getDeviceId", (b) => b.getDeviceId(), "get_device_id", {}],
    ["reportClientLog", (b) => b.reportClientLog(log), "report_client_log", { log }],
    ["exportLogsArchive", (b) => b.exportLogsArchive(), "export_logs_archive", {}],
    ["authExchangeCode", (b) => b.authExchangeCode({ tokenEndpoint: "t", clientId: "c", code: "x", codeVerifier: "v", redirectUri: "r" }), "auth_exchange_code",
      { input: { tokenEndpoint: "t", clientId: "c", code: "x", codeVerifier: "v", redirectUri: "r" } }],
    ["updaterGuardGetStatus", (b) => b.updaterGuardGetStatus(), "updater_guard_get_status", {}],
    ["updaterGuardReportSuccess", (b) => b.updaterGuardReportSuccess(), "updater_guard_report_success", {}],
    ["updaterGuardReportFailure", (b) => b.updaterGuardReportFailure("offline"), "updater_guard_report_failure", { reason: "offline" }],
    ["updaterGuardReportFailure without reason", (b) => b.updaterGuardReportFailure(), "updater_guard_report_failure", {}],
    ["updaterGuardReset", (b) => b.updaterGuardReset(), "updater_guard_reset", {}],
    ["listFavoriteCommands defaults", (b) => b.listFavoriteCommands(), "list_favorite_commands", { limit: 100, offset: 0 }],
    ["listFavoriteCommands", (b) => b.listFavoriteCommands(11, 20), "list_favorite_commands", { limit: 11, offset: 20 }],
    ["createFavoriteCommand", (b) => b.createFavoriteCommand({ title: " t ", command: "ffmpeg" }), "create_favorite_command",
      { input: { title: " t ", command: "ffmpeg" } }],
    ["deleteFavoriteCommand", (b) => b.deleteFavoriteCommand("f1"), "delete_favorite_command", { id: "f1" }],
    ["listFavoriteCommandsForSync", (b) => b.listFavoriteCommandsForSync({ includeDeleted: true }), "list_favorite_commands_for_sync",
      { query: { includeDeleted: true } }],
    ["listPendingFavoriteCommandSync defaults", (b) => b.listPendingFavoriteCommandSync(), "list_pending_favorite_command_sync", { limit: 200 }],
    ["applyRemoteFavoriteCommandChanges", (b) => b.applyRemoteFavoriteCommandChanges([]), "apply_remote_favorite_command_changes", { input: { items: [] } }],
    ["markFavoriteCommandsSynced", (b) => b.markFavoriteCommandsSynced([ack]), "mark_favorite_commands_synced", { input: { acks: [ack] } }],
    ["getFavoriteCommandSyncCursor", (b) => b.getFavoriteCommandSyncCursor(), "get_favorite_command_sync_cursor", {}],
    ["setFavoriteCommandSyncCursor", (b) => b.setFavoriteCommandSyncCursor(99), "set_favorite_command_sync_cursor", { input: { cursor: 99 } }],
    ["submitMediaTasks defaults", (b) => b.submitMediaTasks([task]), "cli_task_submit", { tasks: [task], priority: "normal" }],
    ["hasRunningMediaTasksByType", (b) => b.hasRunningMediaTasksByType("ffmpeg"), "media_task_has_running_by_type", { taskType: "ffmpeg" }],
    ["hasRunningMediaTasksByType empty", (b) => b.hasRunningMediaTasksByType(""), "media_task_has_running_by_type", {}],
    ["clearMediaTaskQueueByType defaults", (b) => b.clearMediaTaskQueueByType(), "media_task_clear_by_type_with_stop", { stopRunning: false }],
    ["clearMediaTaskQueueByType", (b) => b.clearMediaTaskQueueByType(true, "ffmpeg"), "media_task_clear_by_type_with_stop",
      { stopRunning: true, taskType: "ffmpeg" }],
    ["cancelMediaTaskById", (b) => b.cancelMediaTaskById("t1"), "media_task_cancel_task", { id: "t1" }],
    ["getTaskHistory defaults", (b) => b.getTaskHistory(), "get_task_history", { limit: 50, offset: 0 }],
    ["getTaskHistory", (b) => b.getTaskHistory(11, 10, undefined, "x", "created_at", "asc"), "get_task_history",
      { limit: 11, offset: 10, keyword: "x", sortBy: "created_at", sortOrder: "asc" }],
    ["deleteTaskHistory", (b) => b.deleteTaskHistory(" h1 "), "delete_task_history", { id: " h1 " }],
    ["clearTaskHistory", (b) => b.clearTaskHistory("ffmpeg"), "clear_task_history", { taskType: "ffmpeg" }],
    ["getMyFiles defaults", (b) => b.getMyFiles(), "get_my_files", { limit: 10, offset: 0 }],
    ["getMyFiles", (b) => b.getMyFiles(5, 5, "k", "name", "desc", "video"), "get_my_files",
      { limit: 5, offset: 5, keyword: "k", sortBy: "name", sortOrder: "desc", mediaType: "video" }],
    ["listFfmpegVersions keeps a given os", (b) => b.listFfmpegVersions({ os: "macos", limit: 50, offset: 0 }), "list_ffmpeg_versions",
      { query: { os: "macos", limit: 50, offset: 0 } }],
    ["listInstalledFfmpegVersions", (b) => b.listInstalledFfmpegVersions(), "list_installed_ffmpeg_versions", {}],
    ["refreshFfmpegVersions", (b) => b.refreshFfmpegVersions(), "refresh_ffmpeg_versions", {}],
    ["downloadFfmpegVersion", (b) => b.downloadFfmpegVersion("r1"), "download_ffmpeg_version", { rowKey: "r1" }],
    ["cancelFfmpegDownload", (b) => b.cancelFfmpegDownload("r1"), "cancel_ffmpeg_download", { rowKey: "r1" }],
    ["updateFfmpegDownloadState", (b) => b.updateFfmpegDownloadState("r1", "failed"), "update_ffmpeg_download_state", { rowKey: "r1", state: "failed" }],
    ["activateFfmpegVersion", (b) => b.activateFfmpegVersion("r1"), "activate_ffmpeg_version", { rowKey: "r1" }],
    ["deleteFfmpegVersion", (b) => b.deleteFfmpegVersion("r1"), "delete_ffmpeg_version", { rowKey: "r1" }],
    ["getCurrentFfmpegRuntimeInfo", (b) => b.getCurrentFfmpegRuntimeInfo(), "get_current_ffmpeg_version", {}],
    ["listFfmpegModels", (b) => b.listFfmpegModels(), "list_ffmpeg_models", {}],
    ["downloadFfmpegModel", (b) => b.downloadFfmpegModel("m1"), "download_ffmpeg_model", { id: "m1" }],
    ["deleteFfmpegModel", (b) => b.deleteFfmpegModel("m1"), "delete_ffmpeg_model", { id: "m1" }],
    ["revealItemInDirFallback", (b) => b.revealItemInDirFallback("/tmp/a b.mp4"), "plugin:opener|reveal_item_in_dir", { paths: ["/tmp/a b.mp4"] }],
  ])("%s", async (_name, call, cmd, args) => {
    await call(bridge);
    expect(shell.calls).toHaveLength(1);
    // Exact keys: an omitted parameter must not travel as an undefined member.
    expect(Object.keys(shell.calls[0].args).sort()).toEqual(Object.keys(args).sort());
    expect(shell.calls[0]).toEqual({ cmd, args });
  });

  it.each([
    { name: "Linux web view", platform: "Linux x86_64", agent: "Mozilla/5.0 (X11; Linux x86_64)", os: "linux" },
    { name: "Mac web view", platform: "MacIntel", agent: "Mozilla/5.0 (Macintosh)", os: "macos" },
    { name: "Mac user agent only", platform: "", agent: "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", os: "macos" },
    { name: "anything else", platform: "Win32", agent: "Mozilla/5.0 (Windows NT 10.0)", os: "windows" },
  ])("listFfmpegVersions fills os on a $name", async ({ platform, agent, os }) => {
    vi.spyOn(navigator, "platform", "get").mockReturnValue(platform);
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue(agent);
    await bridge.listFfmpegVersions();
    await bridge.listFfmpegVersions({ os: null, keyword: "7" });
    expect(shell.callsOf("list_ffmpeg_versions")).toEqual([{ query: { os } }, { query: { os, keyword: "7" } }]);
    vi.restoreAllMocks();
  });

  it("resolves discarded results with nothing and returned ones unchanged", async () => {
    shell.handle("cli_task_submit", () => 3).handle("get_favorite_command_sync_cursor", () => 1234);
    await expect(bridge.submitMediaTasks([task])).resolves.toBeUndefined();
    await expect(bridge.getFavoriteCommandSyncCursor()).resolves.toBe(1234);
  });

  it.each([
    { rows: 0, limit: 0, asked: 2, list: 0, hasMore: false },
    { rows: 2, limit: 0, asked: 2, list: 1, hasMore: true },
    { rows: 10, limit: 10, asked: 11, list: 10, hasMore: false },
    { rows: 11, limit: 10, asked: 11, list: 10, hasMore: true },
  ])("getMyFilesPage limit $limit with $rows rows", async ({ rows, limit, asked, list, hasMore }) => {
    shell.handle("get_my_files", () => Array.from({ length: rows }, (_, i) => ({ id: `h${i}` })));
    const page = await bridge.getMyFilesPage(limit, 30, "k");
    expect(shell.callsOf("get_my_files")).toEqual([{ limit: asked, offset: 30, keyword: "k" }]);
    expect(page.list).toHaveLength(list);
    expect(page.hasMore).toBe(hasMore);
  });

  it.each([
    { reply: { version: "7.1", displayVersion: "7.1-full", executablePath: "/opt/ff/ffmpeg" },
      info: { version: "7.1", displayVersion: "7.1-full", executablePath: "/opt/ff/ffmpeg" }, shown: "7.1-full" },
    { reply: { version: null, executablePath: "   " }, info: { version: "unknown", displayVersion: "unknown", executablePath: null }, shown: "unknown" },
    { reply: null, info: { version: "unknown", displayVersion: "unknown", executablePath: null }, shown: "unknown" },
    { reply: { version: 6, executablePath: " /x " }, info: { version: "6", displayVersion: "6", executablePath: " /x " }, shown: "6" },
    // A bare text is no record: it holds no version.
    { reply: "n7.0", info: { version: "unknown", displayVersion: "unknown", executablePath: null }, shown: "unknown" },
  ])("current FFmpeg from $reply", async ({ reply, info, shown }) => {
    shell.handle("get_current_ffmpeg_version", () => reply);
    await expect(bridge.getCurrentFfmpegRuntimeInfo()).resolves.toEqual(info);
    await expect(bridge.getCurrentFfmpegVersion()).resolves.toBe(shown);
  });
});

describe("invoke", () => {
  it("sends an empty object when no arguments are given and drops undefined members", async () => {
    await bridge.invoke("get_device_id");
    await bridge.invoke("get_task_history", { limit: 1, keyword: undefined });
    expect(shell.calls.map((c) => c.args)).toEqual([{}, { limit: 1 }]);
  });

  it("turns a native rejection text into a BridgeInvokeError, also for discarded results", async () => {
    shell.handle("download_ffmpeg_model", () => {
      throw "[JOIN:download_ffmpeg_model] task 3 was cancelled";
    });
    shell.handle("delete_ffmpeg_version", () => {
      throw "system ffmpeg cannot be deleted from Ombrix";
    });
    await expect(bridge.downloadFfmpegModel("m")).rejects.toMatchObject({
      name: "BridgeInvokeError",
      code: "JOIN",
      context: "download_ffmpeg_model",
      message: "task 3 was cancelled",
    });
    const error = await bridge.deleteFfmpegVersion("system").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(BridgeInvokeError);
    expect(error).toMatchObject({ code: "INVOKE_ERROR", context: "delete_ffmpeg_version" });
  });

  it("rejects with INVOKE_ERROR outside the desktop shell", async () => {
    FakeShell.uninstall();
    await expect(bridge.getDeviceId()).rejects.toMatchObject({
      name: "BridgeInvokeError",
      code: "INVOKE_ERROR",
      context: "get_device_id",
      message: "not running inside the desktop shell",
    });
  });
});

describe("event subscriptions", () => {
  it("keeps one framework listener per name and fans payloads out in subscription order", async () => {
    const seen: string[] = [];
    const offA = await bridge.on("media_task_log", (p) => seen.push(`a${p}`));
    const offB = await bridge.on("media_task_log", (p) => seen.push(`b${p}`));
    expect(shell.callsOf("plugin:event|listen")).toHaveLength(1);

    shell.fire("media_task_log", 1);
    offA();
    expect(shell.listenerCount("media_task_log")).toBe(1);
    shell.fire("media_task_log", 2);
    expect(seen).toEqual(["a1", "b1", "b2"]);
    // A handler that subscribes while a payload is being handed out gets the next one.
    let offC: (() => void) | undefined;
    const offLate = await bridge.on("media_task_log", () => {
      if (!offC) void bridge.on("media_task_log", (q) => seen.push(`c${q}`)).then((off) => (offC = off));
    });
    shell.fire("media_task_log", 3);
    await vi.waitFor(() => expect(offC).toBeDefined());
    shell.fire("media_task_log", 4);
    expect(seen).toEqual(["a1", "b1", "b2", "b3", "b4", "c4"]);
    offLate();
    offC?.();

    offB();
    expect(shell.listenerCount("media_task_log")).toBe(0);
    expect(shell.callsOf("plugin:event|unlisten")).toHaveLength(1);

    await bridge.on("media_task_log", () => undefined);
    expect(shell.callsOf("plugin:event|listen")).toHaveLength(2);
  });

  it("holds one function subscribed twice once", async () => {
    const handler = vi.fn();
    const off = await bridge.on("media_task_event", handler);
    await bridge.on("media_task_event", handler);
    shell.fire("media_task_event", { progress: 5 });
    expect(handler).toHaveBeenCalledTimes(1);
    expect(handler).toHaveBeenCalledWith({ progress: 5 });
    off();
    expect(shell.listenerCount("media_task_event")).toBe(0);
  });

  it("shares one listener between overlapping first subscriptions", async () => {
    const a = vi.fn();
    const b = vi.fn();
    await Promise.all([bridge.on("single-instance", a), bridge.on("single-instance", b)]);
    expect(shell.callsOf("plugin:event|listen")).toHaveLength(1);
    shell.fire("single-instance", { args: [], cwd: "" });
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenCalledTimes(1);
  });

  it("releases a listener whose only handler left while it was being set up", async () => {
    let finish!: (id: number) => void;
    shell.handle("plugin:event|listen", () => new Promise((resolve) => (finish = resolve)));
    const handler = vi.fn();
    const pending = bridge.on("x", handler);
    await Promise.resolve();
    bridge.clear();
    finish(9);
    const off = await pending;
    off();
    expect(shell.callsOf("plugin:event|unlisten")).toEqual([{ event: "x", eventId: 9 }]);
  });

  it("rejects with the framework's own error when the subscription is refused and keeps no handler", async () => {
    shell.handle("plugin:event|listen", () => {
      throw "Command plugin:event|listen not allowed by ACL";
    });
    await expect(bridge.on("x", () => undefined)).rejects.toBe("Command plugin:event|listen not allowed by ACL");
    shell.handle("plugin:event|listen", () => 5);
    const handler = vi.fn();
    await bridge.on("x", handler);
    expect(shell.callsOf("plugin:event|listen")).toHaveLength(2);
  });

  it("keeps delivering to later handlers when one throws", async () => {
    const errors: unknown[] = [];
    const later = vi.fn();
    await bridge.on("x", () => {
      throw new Error("first");
    });
    await bridge.on("x", later);
    vi.spyOn(globalThis, "queueMicrotask").mockImplementation((fn) => {
      try {
        fn();
      } catch (e) {
        errors.push(e);
      }
    });
    shell.fire("x", 1);
    expect(later).toHaveBeenCalledWith(1);
    expect(errors).toEqual([new Error("first")]);
    vi.restoreAllMocks();
  });

  it("emits through the event plugin", async () => {
    await bridge.emit("desktop-auth:ping", { a: 1 });
    expect(shell.callsOf("plugin:event|emit")).toEqual([{ event: "desktop-auth:ping", payload: { a: 1 } }]);
  });

  it("clear releases every listener and forgets every handler", async () => {
    const handler = vi.fn();
    await bridge.on("a", handler);
    await bridge.on("b", handler);
    bridge.clear();
    expect(shell.listenerCount("a") + shell.listenerCount("b")).toBe(0);
    await bridge.on("a", vi.fn());
    shell.fire("a", 1);
    expect(handler).not.toHaveBeenCalled();
  });
});

describe("waiting for one event", () => {
  it("rejects after 15000 ms by default, counted from the subscription", async () => {
    vi.useFakeTimers();
    const waiting = bridge.once("never");
    const outcome = waiting.catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(14999);
    expect(shell.listenerCount("never")).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    await expect(outcome).resolves.toBe('Event "never" timeout');
    expect(shell.listenerCount("never")).toBe(0);
  });

  it("with a limit of 0 rejects as soon as the subscription is in place", async () => {
    vi.useFakeTimers();
    const outcome = bridge.once("never", { timeoutMs: 0 }).catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(0);
    await expect(outcome).resolves.toBe('Event "never" timeout');
  });

  it("passes over payloads the filter refuses and resolves with a matching null", async () => {
    vi.useFakeTimers();
    const waiting = bridge.once("p", { filter: (p) => p === null, timeoutMs: 1000 });
    await vi.advanceTimersByTimeAsync(0);
    shell.fire("p", 1);
    await vi.advanceTimersByTimeAsync(500);
    shell.fire("p", null);
    await expect(waiting).resolves.toBeNull();
    expect(shell.listenerCount("p")).toBe(0);
  });

  it.each([
    { name: "an aborted signal", run: () => bridge.once("s", { signal: AbortSignal.abort() }), message: 'Event "s" aborted' },
    {
      name: "a signal aborted later",
      run: () => {
        const controller = new AbortController();
        const promise = bridge.once("s", { signal: controller.signal });
        setTimeout(() => controller.abort(), 10);
        return promise;
      },
      message: 'Event "s" aborted',
    },
    {
      name: "cancel",
      run: () => {
        const waiter = bridge.createEventWaiter("s");
        setTimeout(() => waiter.cancel(), 10);
        return waiter.promise;
      },
      message: 'Event "s" cancelled',
    },
  ])("ends with $name", async ({ run, message }) => {
    await expect(run()).rejects.toThrow(message);
    expect(shell.listenerCount("s")).toBe(0);
  });

  it("cancelled before the subscription is in place releases it when it arrives and starts no timer", async () => {
    vi.useFakeTimers();
    const waiter = bridge.createEventWaiter("s");
    waiter.cancel();
    await expect(waiter.promise).rejects.toThrow('Event "s" cancelled');
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.listenerCount("s")).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("ends with the error of a failed subscription", async () => {
    shell.handle("plugin:event|listen", () => {
      throw "refused";
    });
    await expect(bridge.once("s")).rejects.toBe("refused");
  });
});

describe("downloads with progress", () => {
  it.each([
    { name: "succeeds", fail: false },
    { name: "fails", fail: true },
  ])("passes on only its own row's progress and leaves no listener when the command $name", async ({ fail }) => {
    const progress = vi.fn();
    shell.handle("download_ffmpeg_version", () => {
      shell.fire("ffmpeg-download-progress", { rowKey: "other", percent: 50 });
      shell.fire("ffmpeg-download-progress", { rowKey: "r1", percent: 10 });
      if (fail) throw "download canceled";
      return "/data/ffmpeg";
    });
    const outcome = bridge.downloadFfmpegVersion("r1", progress);
    if (fail) await expect(outcome).rejects.toMatchObject({ message: "download canceled" });
    else await expect(outcome).resolves.toBe("/data/ffmpeg");
    expect(progress.mock.calls).toEqual([[{ rowKey: "r1", downloaded: 0, total: null, percent: 10, status: "downloading" }]]);
    expect(shell.listenerCount("ffmpeg-download-progress")).toBe(0);
  });

  it("filters model progress by id and rejects before invoking when the subscription fails", async () => {
    const progress = vi.fn();
    shell.handle("download_ffmpeg_model", () => {
      shell.fire("ffmpeg-model-download-progress", { id: "2", percent: 1 });
      shell.fire("ffmpeg-model-download-progress", { percent: 1 });
      shell.fire("ffmpeg-model-download-progress", { id: "1", percent: 2 });
      return "/models/x.bin";
    });
    await bridge.downloadFfmpegModel("1", progress);
    expect(progress.mock.calls).toEqual([[{ id: "1", downloaded: 0, total: null, percent: 2, status: "downloading" }]]);

    shell.handle("plugin:event|listen", () => {
      throw "refused";
    });
    await expect(bridge.downloadFfmpegModel("1", progress)).rejects.toBe("refused");
    expect(shell.callsOf("download_ffmpeg_model")).toHaveLength(1);
  });
});
