// What the version manager shows for each build, derived from the FFmpeg store's lists. Pure,
// so the badge, button and toast rules can be checked without a window.
import type { Drawn, ShownTranslate } from "@/i18n/shown";
import type { FfmpegVersion } from "@/bridge/types";
import { errorMessage, errorText } from "@/lib/errorText";
import type { RemoteVersionRow } from "@/stores/ffmpeg_store";
import type { SourceMessage } from "@/stores/ffmpeg_types";

export const SYSTEM_ROW_KEY = "__system_ffmpeg__";

export type BadgeTone = "green" | "blue" | "red" | "darkGrey" | "lightGrey";

export interface StatusBadge {
  key: string;
  tone: BadgeTone;
}

type Progress = Record<string, number>;
type Translate = ShownTranslate;

export function isInstalledDownloading(entry: FfmpegVersion, progress: Progress): boolean {
  return entry.downloadState === "downloading" || entry.rowKey in progress;
}

// Downloads go last, so the usable builds keep their places while a download runs.
export function installedOrder(installed: FfmpegVersion[], progress: Progress): FfmpegVersion[] {
  const idle = installed.filter((entry) => !isInstalledDownloading(entry, progress));
  const busy = installed.filter((entry) => isInstalledDownloading(entry, progress));
  return [...idle, ...busy];
}

export function downloadedKeys(installed: FfmpegVersion[]): Set<string> {
  return new Set(
    installed.filter((entry) => entry.downloadState === "downloaded" || entry.isActive).map((entry) => entry.rowKey),
  );
}

export function installedBadge(entry: FfmpegVersion, progress: Progress): StatusBadge {
  if (entry.isActive) return { key: "status.installed.active", tone: "green" };
  if (isInstalledDownloading(entry, progress)) return { key: "status.common.downloading", tone: "blue" };
  if (entry.downloadState === "failed") return { key: "status.common.failed", tone: "red" };
  return { key: "status.installed.installed", tone: "darkGrey" };
}

// A stored "downloading" alone does not count: only a download this page's store runs does.
export function isRemoteDownloading(row: RemoteVersionRow, progress: Progress): boolean {
  return row.rowKey in progress;
}

export function isRemoteDownloaded(row: RemoteVersionRow, downloaded: Set<string>): boolean {
  return row.downloadState === "downloaded" || downloaded.has(row.rowKey);
}

export function remoteBadge(row: RemoteVersionRow, downloaded: Set<string>, progress: Progress): StatusBadge {
  if (isRemoteDownloading(row, progress)) return { key: "status.common.downloading", tone: "blue" };
  if (isRemoteDownloaded(row, downloaded)) return { key: "status.remote.downloaded", tone: "green" };
  if (row.downloadState === "failed") return { key: "status.common.failed", tone: "red" };
  return { key: "status.remote.not_downloaded", tone: "lightGrey" };
}

export interface InstalledButtons {
  activateKey: string;
  activateDisabled: boolean;
  deleteDisabled: boolean;
}

export function installedButtons(entry: FfmpegVersion, busyRowKey: string | null): InstalledButtons {
  const busy = busyRowKey === entry.rowKey;
  return {
    activateKey: entry.isActive ? "actions.in_use" : "actions.activate",
    activateDisabled: busy || entry.isActive,
    deleteDisabled: busy || entry.isActive || entry.rowKey === SYSTEM_ROW_KEY,
  };
}

export function osLabel(os: string | null | undefined, t: Translate): string {
  const text = os ?? "";
  const known = text.toLowerCase();
  if (known === "windows" || known === "linux" || known === "macos") return t(`labels.os.${known}`);
  return text === "" ? t("common.na") : text;
}

// The store's architecture rule, with the page's own texts.
export function archText(os: string | null | undefined, arch: string | null | undefined, t: Translate): string {
  const system = (os ?? "").toLowerCase();
  const raw = arch ?? "";
  const machine = raw.toLowerCase();
  if (system === "macos" && machine === "arm64") return t("labels.arch.apple_silicon");
  if (system === "macos" && machine === "x86_64") return t("labels.arch.intel");
  if (machine === "x86_64") return t("labels.arch.x64");
  if (machine === "arm64") return t("labels.arch.arm64");
  return raw === "" ? t("common.na") : raw;
}

// The store's source line is persisted: only its known keys, with a number, reach the translator.
export function sourceMessageText(message: SourceMessage | null | undefined, t: Translate): string {
  switch (message?.key) {
    case "source.loading":
      return t("source.loading");
    case "source.query_failed":
      return t("source.query_failed");
    case "source.loaded_count": {
      const count = Number(message.values?.count);
      return t("source.loaded_count", { count: Number.isFinite(count) ? count : 0 });
    }
    default:
      return "";
  }
}

// The words of the native side's failure to unpack a 7z archive without the tool.
const EXTRACT_7Z_WORDS = ["7z extraction failed", "install 7-zip", "zip/tar.xz source"];

export function downloadErrorText(error: unknown, t: Translate): Drawn {
  const message = errorText(error);
  if (message === "") return t("toast.download_failed");
  const lower = errorMessage(error).toLowerCase();
  if (EXTRACT_7Z_WORDS.some((words) => lower.includes(words))) return t("toast.download_extract_failed_7z");
  return message;
}

// The failure's own message when it carries one, else the page's text for the action.
export function actionErrorText(error: unknown, fallbackKey: string, t: Translate): Drawn {
  return errorText(error, t(fallbackKey));
}
