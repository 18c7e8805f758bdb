import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ffmpegVersion } from "@/test/ffmpegFixtures";
import { useAppStore } from "./app_store";
import { useFfmpegStore } from "./ffmpeg_store";
import { useSettingsStore } from "./settings_store";

// Local storage that refuses every write past `limit` characters for the key.
function quota(limit: number) {
  const write = Storage.prototype.setItem;
  return vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, key: string, value: string) {
    if (key.length + value.length > limit) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    write.call(this, key, value);
  });
}

const big = "路".repeat(100_000);
const stored = (key: string) => JSON.parse(localStorage.getItem(key) ?? "null") as { state: Record<string, unknown> } | null;

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe("every persisted store under a full local storage", () => {
  it.each([
    ["settings", "settings_store", () => useSettingsStore.getState().setHomeCommandTextFromInput(big)],
    ["quick access", "app_store", () => useAppStore.getState().recordRecentQuickAccess(big)],
    ["FFmpeg builds", "ffmpeg_store", () => useFfmpegStore.setState({ installedVersions: [ffmpegVersion({ rowKey: big })] })],
  ])("%s: a change that does not fit leaves the state changed and never throws", (_name, key, change) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    quota(1000);
    expect(change).not.toThrow();
    expect(JSON.stringify(stored(key) ?? {})).not.toContain(big);
    expect(warn).toHaveBeenCalled();
  });

  it("the FFmpeg store drops the catalogue first and keeps its installed builds", () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    quota(20_000);
    const row = { rowKey: "r", source: "s", version: big.slice(0, 30_000), releaseDate: "-", osRaw: "", archRaw: "", arch: "-", downloadState: "" };
    useFfmpegStore.setState({ remoteVersions: [row], installedVersions: [ffmpegVersion({ rowKey: "kept" })] });
    expect(stored("ffmpeg_store")?.state).toMatchObject({ remoteVersions: [], installedVersions: [{ rowKey: "kept" }] });
  });

});
