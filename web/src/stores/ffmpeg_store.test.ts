import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FfmpegVersion } from "@/bridge/types";
import { deferred } from "@/test/deferred";
import { FakeShell } from "@/test/fakeShell";
import { ffmpegVersion } from "@/test/ffmpegFixtures";
import { removeFakeShell } from "@/test/harness";
import {
  activeExecutable,
  archLabel,
  FFMPEG_STORE_KEY,
  ffmpegStoreDefaults,
  progressPercent,
  toRemoteRow,
  useFfmpegStore,
} from "./ffmpeg_store";

const store = useFfmpegStore;
let shell: FakeShell;

const version = (rowKey: string, fields: Partial<FfmpegVersion> = {}) =>
  ffmpegVersion({
    rowKey,
    version: `v-${rowKey}`,
    publishedAt: "2024-05-01T10:00:00Z",
    downloadUrl: `https://builds.example/${rowKey}.tar.xz`,
    ...fields,
  });

const installed = (rowKey: string, isActive = false) =>
  version(rowKey, { installed: true, isActive, downloadState: "downloaded", localPath: `/opt/${rowKey}/ffmpeg` });

// A fake native side: a catalogue, an installed list, and download/activation handlers the
// tests replace.
function nativeSide({ catalogue = [] as FfmpegVersion[], installedList = [] as FfmpegVersion[] } = {}) {
  const state = { catalogue, installed: installedList };
  shell
    .handle("list_ffmpeg_versions", () => ({ list: state.catalogue, total: state.catalogue.length, hasMore: false, nextOffset: null }))
    .handle("list_installed_ffmpeg_versions", () => state.installed)
    .handle("get_current_ffmpeg_version", () => {
      const active = state.installed.find((v) => v.isActive);
      return active
        ? { version: active.version, displayVersion: active.version, executablePath: active.localPath }
        : { version: "unknown", displayVersion: "unknown", executablePath: null };
    })
    .handle("activate_ffmpeg_version", ({ rowKey }) => {
      const row = state.catalogue.find((v) => v.rowKey === rowKey) ?? state.installed.find((v) => v.rowKey === rowKey);
      if (!row) throw "ffmpeg version not found";
      state.installed = [
        installed(String(rowKey), true),
        ...state.installed.filter((v) => v.rowKey !== rowKey).map((v) => ({ ...v, isActive: false })),
      ];
      return null;
    });
  return state;
}

const commandsOf = () => shell.appCalls().map((call) => call.cmd);

// From `arm()` on, the command's next call fails with `reason`; later calls answer as before.
function failOnceArmed(native: ReturnType<typeof nativeSide>, cmd: "list_installed_ffmpeg_versions" | "list_ffmpeg_versions", reason: string) {
  let armed = false;
  shell.handle(cmd, () => {
    if (armed) {
      armed = false;
      return Promise.reject(reason);
    }
    return cmd === "list_installed_ffmpeg_versions"
      ? native.installed
      : { list: native.catalogue, total: native.catalogue.length, hasMore: false, nextOffset: null };
  });
  return () => {
    armed = true;
  };
}

const installedRows = () =>
  store.getState().installedVersions.map((v) => [v.rowKey, v.downloadState, v.installed, v.isActive, v.localPath]);

beforeEach(() => {
  shell = FakeShell.install();
  window.localStorage.clear();
  store.setState(ffmpegStoreDefaults);
});

afterEach(() => {
  removeFakeShell();
  vi.restoreAllMocks();
});

describe("readiness flow", () => {
  it("settles on an active installed build", async () => {
    nativeSide({ installedList: [installed("a"), installed("b", true)] });
    await store.getState().ensureReadyForHome();
    const s = store.getState();
    expect([s.ensureStage, s.ensureMessage]).toEqual(["ready", "ready"]);
    expect(s.runtimeVersion).toBe("v-b");
    expect(s.runtimeExecutablePath).toBe("/opt/b/ffmpeg");
    expect(commandsOf()).not.toContain("activate_ffmpeg_version");
  });

  it("activates the first installed build when none is active", async () => {
    nativeSide({ installedList: [installed("a"), installed("b")] });
    await store.getState().ensureReadyForHome();
    expect(shell.callsOf("activate_ffmpeg_version")).toEqual([{ rowKey: "a" }]);
    expect(store.getState()).toMatchObject({ ensureStage: "ready", ensureMessage: "FFmpeg is ready", runtimeVersion: "v-a" });
  });

  it("ends in error when nothing is installed and the catalogue is empty, saying why", async () => {
    nativeSide();
    await store.getState().ensureReadyForHome();
    expect(store.getState()).toMatchObject({ ensureStage: "error", ensureMessage: "no usable remote FFmpeg version" });
  });

  it("downloads the first catalogue row with progress, activates it and is ready", async () => {
    const native = nativeSide({ catalogue: [version("r1"), version("r2")] });
    const seen: unknown[] = [];
    shell.handle("download_ffmpeg_version", ({ rowKey }) => {
      const s = store.getState();
      seen.push([s.ensureStage, s.ensureMessage, s.ensureTargetRowKey, s.installedVersions.map((v) => v.downloadState)]);
      shell.fire("ffmpeg-download-progress", { rowKey: "r2", downloaded: 1, total: 10, percent: 10, status: "downloading" });
      shell.fire("ffmpeg-download-progress", { rowKey, downloaded: 9, total: 10, percent: 99.6, status: "downloading" });
      const during = store.getState();
      seen.push([during.downloadProgress, during.ensureMessage]);
      shell.fire("ffmpeg-download-progress", { rowKey, downloaded: 10, total: 10, percent: 100, status: "completed" });
      native.catalogue = native.catalogue.map((v) => (v.rowKey === rowKey ? installed("r1") : v));
      return "/opt/r1/ffmpeg";
    });

    const stages: string[] = [];
    const messages: string[] = [];
    const unsubscribe = store.subscribe((s) => {
      stages.push(s.ensureStage);
      messages.push(s.ensureMessage);
    });
    await store.getState().ensureReadyForHome();
    unsubscribe();

    expect(seen).toEqual([
      ["downloading", "downloading FFmpeg v-r1", "r1", ["downloading"]],
      [{ r1: 100 }, "正在下载 FFmpeg 100%"],
    ]);
    expect([...new Set(messages)]).toEqual(["checking...", "downloading FFmpeg v-r1", "正在下载 FFmpeg 100%", "download completed, activating...", "FFmpeg is ready"]);
    expect(shell.callsOf("activate_ffmpeg_version")).toEqual([{ rowKey: "r1" }]);
    expect([...new Set(stages)]).toEqual(["checking", "downloading", "activating", "ready"]);
    const s = store.getState();
    expect(s).toMatchObject({ ensureStage: "ready", ensureMessage: "FFmpeg is ready", ensureTargetRowKey: null });
    expect(s.downloadProgress).toEqual({});
    expect(s.installedVersions.map((v) => [v.rowKey, v.isActive])).toEqual([["r1", true]]);
    // The bridge's progress subscription ends with the download.
    expect(shell.listenerCount("ffmpeg-download-progress")).toBe(0);
  });

  // Only the exact text says cancelled: a failure's text may name "cancel" for another reason.
  it.each(["connection reset", "Could not resolve host: cancel.example", "download canceled by the proxy", "Download Canceled"])(
    "marks the build failed when its download fails with %s",
    async (text) => {
      nativeSide({ catalogue: [version("r1")] });
      shell.handle("download_ffmpeg_version", () => Promise.reject(text));
      await store.getState().ensureReadyForHome();
      expect(store.getState()).toMatchObject({ ensureStage: "error", ensureMessage: `download failed: ${text}` });
      expect(shell.callsOf("update_ffmpeg_download_state")).toEqual([{ rowKey: "r1", state: "failed" }]);
      expect(store.getState().installedVersions).toEqual([]);
    },
  );

  it("leaves a downloaded build installed when only its activation fails", async () => {
    const native = nativeSide({ catalogue: [version("r1")] });
    shell.handle("download_ffmpeg_version", () => {
      native.installed = [installed("r1")];
      return "/opt/r1/ffmpeg";
    });
    shell.handle("activate_ffmpeg_version", () => Promise.reject("database is locked"));
    await store.getState().ensureReadyForHome();
    expect(store.getState()).toMatchObject({ ensureStage: "error", ensureMessage: "download failed: database is locked" });
    expect(shell.callsOf("update_ffmpeg_download_state")).toEqual([]);
    expect(store.getState().installedVersions.map((v) => [v.rowKey, v.installed])).toEqual([["r1", true]]);
    expect(store.getState().downloadProgress).toEqual({});
  });

  it("is ready once its download is active, even when the refresh after it fails", async () => {
    const native = nativeSide({ catalogue: [version("r1")] });
    const arm = failOnceArmed(native, "list_installed_ffmpeg_versions", "database is locked");
    shell.handle("download_ffmpeg_version", () => {
      native.installed = [installed("r1")];
      arm();
      return "/opt/r1/ffmpeg";
    });
    // With no runtime information either, the list still names the active build to run.
    shell.handle("get_current_ffmpeg_version", () => Promise.reject("probe failed"));
    await store.getState().ensureReadyForHome();
    expect(store.getState()).toMatchObject({ ensureStage: "ready", ensureMessage: "FFmpeg is ready", downloadProgress: {} });
    expect(installedRows()).toEqual([["r1", "downloaded", true, true, "/opt/r1/ffmpeg"]]);
    expect(shell.callsOf("update_ffmpeg_download_state")).toEqual([]);
  });

  it("an activation that fails says so, then the flow ends with its own message", async () => {
    nativeSide({ installedList: [installed("a")] });
    shell.handle("activate_ffmpeg_version", () => Promise.reject("ffmpeg executable is missing"));
    const messages: string[] = [];
    const unsubscribe = store.subscribe((s) => messages.push(s.ensureMessage));
    await store.getState().ensureReadyForHome();
    unsubscribe();
    expect([...new Set(messages)]).toEqual(["checking...", "activating FFmpeg...", "activate failed: ffmpeg executable is missing", "FFmpeg failed: ffmpeg executable is missing"]);
    expect(store.getState().ensureStage).toBe("error");
  });

  it("a flow whose own download is cancelled goes back to idle, saying so", async () => {
    nativeSide({ catalogue: [version("r1")] });
    shell.handle("download_ffmpeg_version", () => Promise.reject("download canceled"));
    await store.getState().ensureReadyForHome();
    expect(store.getState()).toMatchObject({ ensureStage: "idle", ensureMessage: "download canceled", ensureTargetRowKey: null });
    expect(shell.callsOf("update_ffmpeg_download_state")).toEqual([]);
  });

  it("keeps the download's failure as its message when the refresh after it fails too", async () => {
    const native = nativeSide({ catalogue: [version("r1")] });
    const arm = failOnceArmed(native, "list_installed_ffmpeg_versions", "database is locked");
    shell.handle("download_ffmpeg_version", () => {
      arm();
      return Promise.reject("connection reset");
    });
    await store.getState().ensureReadyForHome();
    expect(store.getState()).toMatchObject({ ensureStage: "error", ensureMessage: "download failed: connection reset" });
  });

  it("turns a failing installed list into an error stage without rejecting", async () => {
    nativeSide();
    shell.handle("list_installed_ffmpeg_versions", () => Promise.reject("[JOIN:probe] worker lost"));
    await expect(store.getState().ensureReadyForHome()).resolves.toBeUndefined();
    expect(store.getState()).toMatchObject({ ensureStage: "error", ensureMessage: "FFmpeg failed: worker lost" });
  });

  it.each(["ready", "checking", "downloading", "activating"] as const)("does nothing while %s", async (stage) => {
    nativeSide();
    store.setState({ ensureStage: stage });
    await store.getState().ensureReadyForHome();
    expect(shell.appCalls()).toEqual([]);
  });

  it.each([
    ["", undefined],
    [", also when the refresh of the installed list after it fails", "list_installed_ffmpeg_versions"],
    [", also when the refresh of the catalogue after it fails", "list_ffmpeg_versions"],
  ] as const)("follows a download already under way and settles once it has finished%s", async (_name, failing) => {
    const native = nativeSide({ catalogue: [version("r1")] });
    const arm = failing ? failOnceArmed(native, failing, "database is locked") : () => undefined;
    const download = deferred();
    shell.handle("download_ffmpeg_version", () => download.promise);
    await store.getState().loadRemote();
    const running = store.getState().downloadVersion("r1");
    await vi.waitFor(() => expect(shell.callsOf("download_ffmpeg_version")).toHaveLength(1));

    await store.getState().ensureReadyForHome();
    expect(store.getState()).toMatchObject({ ensureStage: "downloading", ensureMessage: "downloading FFmpeg...", ensureTargetRowKey: "r1" });

    native.installed = [installed("r1")];
    arm();
    download.resolve("/opt/r1/ffmpeg");
    // The download itself is reported as done; only the refresh failed.
    if (failing) await expect(running).rejects.toMatchObject({ message: "database is locked" });
    else await running;
    await vi.waitFor(() => expect(store.getState()).toMatchObject({ ensureStage: "ready", ensureTargetRowKey: null }));
    expect(shell.callsOf("activate_ffmpeg_version")).toEqual([{ rowKey: "r1" }]);
    expect(shell.callsOf("update_ffmpeg_download_state")).toEqual([]);
    expect(store.getState().downloadProgress).toEqual({});
    expect(installedRows()).toEqual([["r1", "downloaded", true, true, "/opt/r1/ffmpeg"]]);
  });
});

describe("downloads", () => {
  it("a plain download whose refresh fails leaves its row as the native side recorded it", async () => {
    nativeSide({ catalogue: [version("r1")] });
    shell.handle("list_installed_ffmpeg_versions", () => Promise.reject("database is locked"));
    shell.handle("download_ffmpeg_version", () => "/opt/r1/ffmpeg");
    await store.getState().loadRemote();
    await expect(store.getState().downloadVersion("r1")).rejects.toMatchObject({ message: "database is locked" });
    expect(installedRows()).toEqual([["r1", "downloaded", true, false, "/opt/r1/ffmpeg"]]);
    expect(shell.callsOf("update_ffmpeg_download_state")).toEqual([]);
  });

  it("cancelling removes the placeholder at once and is never thrown", async () => {
    nativeSide({ catalogue: [version("r1")] });
    const download = deferred();
    shell.handle("download_ffmpeg_version", () => download.promise);
    shell.handle("cancel_ffmpeg_download", () => null);
    const flow = store.getState().ensureReadyForHome();
    await vi.waitFor(() => expect(store.getState().ensureStage).toBe("downloading"));
    expect(store.getState().installedVersions.map((v) => v.rowKey)).toEqual(["r1"]);

    await store.getState().cancelDownload("r1");
    expect(store.getState()).toMatchObject({
      installedVersions: [],
      ensureStage: "idle",
      ensureMessage: "download canceled",
      cancelingRowKey: null,
      downloadProgress: {},
    });

    // Told by its text alone, whatever code the channel reads ahead of it.
    download.reject("download canceled");
    await flow;
    expect(store.getState()).toMatchObject({ ensureStage: "idle", ensureMessage: "download canceled" });
    expect(shell.callsOf("update_ffmpeg_download_state")).toEqual([]);
  });

  it("starts one download per build and throws the documented texts", async () => {
    nativeSide({ catalogue: [version("r1")] });
    const download = deferred();
    shell.handle("download_ffmpeg_version", () => download.promise);
    await store.getState().loadRemote();
    const first = store.getState().downloadVersion("r1");
    await vi.waitFor(() => expect(shell.callsOf("download_ffmpeg_version")).toHaveLength(1));
    const before = shell.appCalls().length;
    await store.getState().downloadVersion("r1");
    expect(shell.appCalls()).toHaveLength(before);

    download.reject("disk full");
    await expect(first).rejects.toThrow("download failed: disk full");
    await expect(store.getState().downloadVersion("nowhere")).rejects.toThrow("target version not found");
    await expect(store.getState().downloadVersion("nowhere", { silentError: true })).resolves.toBeUndefined();
  });

  it.each([
    [{ percent: 99.6 }, 100],
    [{ percent: 42.4 }, 42],
    [{ percent: -3 }, 0],
    [{ percent: 180 }, 100],
    [{ percent: "x" }, 0],
    [{ percent: null }, 0],
    [{}, 0],
  ])("progress %j counts as %i", (payload, percent) => {
    expect(progressPercent(payload as never)).toBe(percent);
  });
});

describe("catalogue rows", () => {
  it("maps the first page with dates and labels", async () => {
    const rows = Array.from({ length: 120 }, (_, i) => version(`k${i}`));
    nativeSide({ catalogue: rows.slice(0, 50) });
    await store.getState().loadRemote();
    expect(shell.callsOf("list_ffmpeg_versions")).toEqual([{ query: { limit: 50, offset: 0, os: expect.any(String) } }]);
    expect(store.getState().remoteVersions).toHaveLength(50);
    expect(store.getState().sourceMessage).toEqual({ key: "source.loaded_count", values: { count: 50 } });
    expect(toRemoteRow(version("x", { publishedAt: null, source: "" }))).toMatchObject({ releaseDate: "-", source: "-" });
    expect(toRemoteRow(version("x"))).toMatchObject({ releaseDate: "2024-05-01", arch: "x64" });
  });

  it.each([
    ["macos", "ARM64", "Apple Silicon"],
    ["macOS", "x86_64", "Intel"],
    ["windows", "x86_64", "x64"],
    ["linux", "arm64", "ARM64"],
    ["windows", "amd64", "amd64"],
    ["windows", "", "-"],
  ])("%s %s is labelled %s", (os, arch, label) => {
    expect(archLabel(os, arch)).toBe(label);
  });

  it("init reports a failed query and a missing runtime without rejecting", async () => {
    nativeSide();
    shell.handle("list_ffmpeg_versions", () => Promise.reject("offline"));
    shell.handle("get_current_ffmpeg_version", () => Promise.reject("probe failed"));
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    store.setState({ runtimeVersion: "7.1", runtimeExecutablePath: "/x" });
    await store.getState().init();
    expect(store.getState().sourceMessage).toEqual({ key: "source.query_failed" });
    await store.getState().refreshRuntime();
    expect(store.getState()).toMatchObject({ runtimeVersion: "unknown", runtimeExecutablePath: null });
  });
});

describe("the active FFmpeg", () => {
  const withPath = (rowKey: string, isActive: boolean, localPath: string | null) =>
    version(rowKey, { installed: true, isActive, downloadState: "downloaded", localPath });
  it.each([
    // The query may answer with another file than the active build's (its file gone, an FFmpeg
    // on the search path answering instead): the run still starts the build the badge names.
    ["the active build, not the file the query answered with", [withPath("a", true, " /opt/a/ffmpeg ")], "7.1", "/usr/bin/ffmpeg", "/opt/a/ffmpeg"],
    ["the first active build", [withPath("a", false, "/opt/a/ffmpeg"), withPath("b", true, "/opt/b/ffmpeg"), withPath("c", true, "/opt/c/ffmpeg")], "7.1", null, "/opt/b/ffmpeg"],
    ["the query's file when the active build has no path", [withPath("a", true, "  ")], "7.1", " /usr/bin/ffmpeg ", "/usr/bin/ffmpeg"],
    ["the query's file when no build is active", [withPath("a", false, "/opt/a/ffmpeg")], "5.1.6", "/usr/bin/ffmpeg", "/usr/bin/ffmpeg"],
    ["nothing when the query names no version", [], "unknown", "/usr/bin/ffmpeg", ""],
    ["nothing without a file", [], "6.1", "  ", ""],
    ["nothing without an answer", [], "6.1", null, ""],
  ])("%s", (_name, installedVersions, runtimeVersion, runtimeExecutablePath, expected) => {
    expect(activeExecutable({ installedVersions, runtimeVersion, runtimeExecutablePath })).toBe(expected);
  });

  it("takes the installed list and the running build from one reading, and keeps both when the list fails", async () => {
    const native = nativeSide({ installedList: [installed("a", true), installed("b")] });
    await store.getState().init();
    expect(activeExecutable(store.getState())).toBe("/opt/a/ffmpeg");

    // Switched behind the store's back: no state in between names one build in the list and
    // another as the running one.
    await shell.invoke("activate_ffmpeg_version", { rowKey: "b" });
    const seen: string[] = [];
    const stop = store.subscribe((s) => seen.push(`${s.runtimeVersion} ${activeExecutable(s)}`));
    await store.getState().refreshActive();
    stop();
    expect(seen).toEqual(["v-b /opt/b/ffmpeg"]);

    failOnceArmed(native, "list_installed_ffmpeg_versions", "database is locked")();
    await shell.invoke("activate_ffmpeg_version", { rowKey: "a" });
    await expect(store.getState().refreshActive()).rejects.toThrow("database is locked");
    expect(store.getState()).toMatchObject({ runtimeVersion: "v-b", runtimeExecutablePath: "/opt/b/ffmpeg" });
    expect(activeExecutable(store.getState())).toBe("/opt/b/ffmpeg");
  });
});

describe("persistence", () => {
  it("writes the five persisted fields under version 0", async () => {
    nativeSide({ installedList: [installed("a", true)] });
    await store.getState().ensureReadyForHome();
    const stored = JSON.parse(window.localStorage.getItem(FFMPEG_STORE_KEY) ?? "null");
    expect(stored.version).toBe(0);
    expect(Object.keys(stored.state).sort()).toEqual(
      ["installedVersions", "remoteVersions", "runtimeExecutablePath", "runtimeVersion", "sourceMessage"].sort(),
    );
    expect(stored.state.runtimeVersion).toBe("v-a");
  });

  it.each([
    ["version 0", { state: { runtimeVersion: "7.1", installedVersions: [installed("a", true)] }, version: 0 }, "7.1", 1],
    ["another version", { state: { runtimeVersion: "7.1" }, version: 3 }, "unknown", 0],
    ["fields of the wrong kind", { state: { runtimeVersion: 7, installedVersions: "x" }, version: 0 }, "unknown", 0],
    ["not JSON", "{broken", "unknown", 0],
  ])("a stored value of %s", async (_name, stored, runtimeVersion, installedCount) => {
    // Setting state writes the store out, so the stored text goes in afterwards.
    store.setState(ffmpegStoreDefaults);
    window.localStorage.setItem(FFMPEG_STORE_KEY, typeof stored === "string" ? stored : JSON.stringify(stored));
    await store.persist.rehydrate();
    expect(store.getState().runtimeVersion).toBe(runtimeVersion);
    expect(store.getState().installedVersions).toHaveLength(installedCount);
  });
});
