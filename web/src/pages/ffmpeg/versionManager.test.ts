import { shownTranslate } from "@/hooks/useShown";
import { outside } from "@/i18n/shown";
import { describe, expect, it } from "vitest";
import type { FfmpegVersion } from "@/bridge/types";
import { BridgeInvokeError } from "@/bridge/BridgeInvokeError";
import { toRemoteRow } from "@/stores/ffmpeg_store";
import { ffmpegVersion } from "@/test/ffmpegFixtures";
import en from "../../../public/locales/en/ffmpeg.json";
import {
  archText,
  downloadedKeys,
  downloadErrorText,
  actionErrorText,
  installedBadge,
  installedButtons,
  installedOrder,
  osLabel,
  remoteBadge,
} from "./versionManager";

// The English texts by dotted key, so the rules are checked against what the user reads.
const t = shownTranslate((key: string, values: Record<string, unknown> = {}) => {
  const text = key.split(".").reduce<unknown>((node, part) => (node as Record<string, unknown>)?.[part], en);
  if (typeof text !== "string") return `<${key}>`;
  return text.replace(/\{\{(\w+)\}\}/g, (_m, name: string) => String(values[name]));
});

const build = (fields: Partial<FfmpegVersion>) =>
  ffmpegVersion({ os: "windows", publishedAt: null, downloadUrl: null, ...fields });

describe("installed entries", () => {
  it.each([
    ["active wins over a running download", { isActive: true, downloadState: "downloading" }, { k: 40 }, "Active", "green"],
    ["stored downloading", { downloadState: "downloading" }, {}, "Downloading", "blue"],
    ["a download this store runs", { downloadState: "downloaded", installed: true }, { k: 0 }, "Downloading", "blue"],
    ["failed", { downloadState: "failed" }, {}, "Failed", "red"],
    ["installed", { downloadState: "downloaded", installed: true }, {}, "Installed", "darkGrey"],
  ] as const)("badge: %s", (_name, fields, progress, text, tone) => {
    const badge = installedBadge(build(fields), progress);
    expect([t(badge.key), badge.tone]).toEqual([text, tone]);
  });

  it.each([
    ["active", { isActive: true }, null, "In use", true, true],
    ["busy", {}, "k", "Activate", true, true],
    ["another row busy", {}, "other", "Activate", false, false],
    ["the system entry can be activated, never deleted", { rowKey: "__system_ffmpeg__" }, null, "Activate", false, true],
  ] as const)("buttons: %s", (_name, fields, busy, activateText, activateDisabled, deleteDisabled) => {
    const buttons = installedButtons(build(fields), busy);
    expect([t(buttons.activateKey), buttons.activateDisabled, buttons.deleteDisabled]).toEqual([
      activateText,
      activateDisabled,
      deleteDisabled,
    ]);
  });

  it("puts downloads last, each group in store order", () => {
    const list = [
      build({ rowKey: "a", downloadState: "downloading" }),
      build({ rowKey: "b", installed: true, downloadState: "downloaded" }),
      build({ rowKey: "c", installed: true, downloadState: "downloaded" }),
      build({ rowKey: "d", installed: true, downloadState: "downloaded" }),
    ];
    expect(installedOrder(list, { c: 10 }).map((v) => v.rowKey)).toEqual(["b", "d", "a", "c"]);
  });

  it.each([
    ["windows x86_64", { os: "windows", arch: "x86_64" }, "Windows / x64"],
    ["case of the OS is ignored", { os: "MacOS", arch: "ARM64" }, "macOS / Apple Silicon"],
    ["macos intel", { os: "macos", arch: "x86_64" }, "macOS / Intel"],
    ["linux arm64", { os: "linux", arch: "arm64" }, "Linux / ARM64"],
    ["unknown texts shown unchanged", { os: "freebsd", arch: "amd64" }, "freebsd / amd64"],
    ["empty texts", { os: "", arch: null }, "- / -"],
  ] as const)("system and architecture: %s", (_name, fields, label) => {
    const entry = build(fields);
    expect(`${osLabel(entry.os, t)} / ${archText(entry.os, entry.arch, t)}`).toBe(label);
  });

  it("labels come from the page's texts", () => {
    const marked = shownTranslate((key: string) => `[${key}]`);
    expect(osLabel("linux", marked)).toBe("[labels.os.linux]");
    expect(archText("windows", "arm64", marked)).toBe("[labels.arch.arm64]");
    expect(archText("windows", "", marked)).toBe("[common.na]");
  });
});

describe("catalogue rows", () => {
  const installed = [
    build({ rowKey: "done", downloadState: "downloaded", installed: true }),
    build({ rowKey: "active", downloadState: "failed", isActive: true }),
    build({ rowKey: "broken", downloadState: "failed" }),
  ];

  it("counts downloaded or active entries as downloaded", () => {
    expect([...downloadedKeys(installed)]).toEqual(["done", "active"]);
  });

  it.each([
    ["a running download", { rowKey: "done", downloadState: "downloaded" }, { done: 5 }, "Downloading", "blue"],
    ["stored downloaded", { rowKey: "x", downloadState: "downloaded" }, {}, "Downloaded", "green"],
    ["installed build", { rowKey: "done" }, {}, "Downloaded", "green"],
    ["active build", { rowKey: "active" }, {}, "Downloaded", "green"],
    ["failed", { rowKey: "x", downloadState: "failed" }, {}, "Failed", "red"],
    // After a reload during a download nothing of this store runs it.
    ["stored downloading without a running download", { rowKey: "x", downloadState: "downloading" }, {}, "Not downloaded", "lightGrey"],
    ["not downloaded", { rowKey: "x" }, {}, "Not downloaded", "lightGrey"],
  ] as const)("badge: %s", (_name, fields, progress, text, tone) => {
    const row = toRemoteRow(build(fields));
    const badge = remoteBadge(row, downloadedKeys(installed), progress);
    expect([t(badge.key), badge.tone]).toEqual([text, tone]);
  });
});

describe("toast texts", () => {
  const unsupported = new BridgeInvokeError(
    "7z extraction failed: bad header. try a zip/tar.xz source",
    "INVOKE_ERROR",
    "download_ffmpeg_version",
    "7z extraction failed: bad header. try a zip/tar.xz source",
    outside("7z extraction failed: bad header. try a zip/tar.xz source"),
  );
  const storeError = (cause: unknown) => new Error("download failed: 7z extraction failed: bad header. try a zip/tar.xz source", { cause });

  it.each([
    ["the store's error over an unsupported archive", storeError(unsupported), en.toast.download_extract_failed_7z],
    ["the bridge error itself", unsupported, en.toast.download_extract_failed_7z],
    [
      "the tool named in other letter case",
      storeError(new BridgeInvokeError("please Install 7-Zip", "INVOKE_ERROR", "x", "please Install 7-Zip", outside("please Install 7-Zip"))),
      en.toast.download_extract_failed_7z,
    ],
    ["the page's own failure", new Error("target version not found"), "FFmpeg download failed"],
    ["bridge error", new BridgeInvokeError("disk full", "IO", "x", "[IO] disk full", outside("disk full")), "disk full"],
    ["not an error object", 42, "FFmpeg download failed"],
    ["empty message", new Error(""), "FFmpeg download failed"],
  ])("download: %s", (_name, error, text) => {
    expect(downloadErrorText(error, t)).toBe(text);
  });

  it.each([
    ["a native message", new BridgeInvokeError("ffmpeg version not found", "INVOKE_ERROR", "x", "ffmpeg version not found", outside("ffmpeg version not found")), "ffmpeg version not found"],
    ["the page's own message", new Error("ffmpeg version not found"), "Activation failed"],
    ["no message", 42, "Activation failed"],
  ])("action: %s", (_name, error, text) => {
    expect(actionErrorText(error, "toast.activate_failed", t)).toBe(text);
  });
});
