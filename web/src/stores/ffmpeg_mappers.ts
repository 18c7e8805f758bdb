// The FFmpeg store's pure parts: catalogue rows as the pages show them, merged lists, the
// progress figure, and the stored state read back with care.
import { readOver, type StoredField, type StoredTable } from "@/bridge/envelopes";
import { readRecord, type RecordTable } from "@/bridge/records";
import { ffmpegRefreshResultTable, ffmpegVersionTable, readFfmpegVersions } from "@/bridge/pageRecords";
import type { FfmpegDownloadProgress, FfmpegRefreshResult, FfmpegVersion } from "@/bridge/types";
import { cutStart } from "@/lib/textCut";
import type { FfmpegStore, FfmpegStoreState, RemoteVersionRow, SourceMessage } from "./ffmpeg_types";

export function archLabel(os: string, arch: string): string {
  const system = os.toLowerCase();
  const machine = arch.toLowerCase();
  if (system === "macos" && machine === "arm64") return "Apple Silicon";
  if (system === "macos" && machine === "x86_64") return "Intel";
  if (machine === "x86_64") return "x64";
  if (machine === "arm64") return "ARM64";
  return arch === "" ? "-" : arch;
}

export function toRemoteRow(version: FfmpegVersion): RemoteVersionRow {
  const osRaw = version.os ?? "";
  const archRaw = version.arch ?? "";
  return {
    rowKey: version.rowKey,
    source: version.source ? version.source : "-",
    version: version.version,
    releaseDate: version.publishedAt ? cutStart(version.publishedAt, 10) : "-",
    osRaw,
    archRaw,
    arch: archLabel(osRaw, archRaw),
    downloadState: version.downloadState,
  };
}

// The FFmpeg a run starts: the active installed build, which the settings make active and whose
// version the badge names, else the file the version query answered with while it names a
// version; empty when there is neither. Every road that asks "which FFmpeg" asks here.
export function activeExecutable(
  state: Pick<FfmpegStoreState, "installedVersions" | "runtimeVersion" | "runtimeExecutablePath">,
): string {
  const active = state.installedVersions.find((version) => version.isActive && (version.localPath ?? "").trim() !== "");
  if (active) return (active.localPath ?? "").trim();
  const path = state.runtimeExecutablePath ?? "";
  return state.runtimeVersion !== "unknown" && path.trim() !== "" ? path.trim() : "";
}

// The reply in its order, then the placeholders of downloads this store still runs.
export function mergeInstalled(
  reply: FfmpegVersion[],
  current: FfmpegVersion[],
  progress: Record<string, number>,
): FfmpegVersion[] {
  const listed = new Set(reply.map((version) => version.rowKey));
  return [...reply, ...current.filter((version) => version.rowKey in progress && !listed.has(version.rowKey))];
}

export function progressPercent(payload: FfmpegDownloadProgress | undefined): number {
  const value = Number(payload?.percent);
  if (payload?.percent === null || !Number.isFinite(value)) return 0;
  return Math.min(100, Math.max(0, Math.round(value)));
}

export function without(progress: Record<string, number>, rowKey: string): Record<string, number> {
  if (!(rowKey in progress)) return progress;
  const next = { ...progress };
  delete next[rowKey];
  return next;
}

const remoteRowTable: RecordTable<RemoteVersionRow> = {
  rowKey: { kind: "text", key: true },
  source: { kind: "text", fallback: "-" },
  version: { kind: "text" },
  releaseDate: { kind: "text", fallback: "-" },
  osRaw: { kind: "text" },
  archRaw: { kind: "text" },
  arch: { kind: "text", fallback: "-" },
  downloadState: { kind: "text" },
};

const SOURCE_KEYS: readonly SourceMessage["key"][] = ["source.loading", "source.query_failed", "source.loaded_count"];

// A stored source line: one of the keys the page has, with values that are texts or numbers.
const sourceMessageTable: { [K in keyof SourceMessage]-?: StoredField } & StoredTable = {
  key: { kind: "exactText", key: true, known: SOURCE_KEYS },
  values: { kind: "placeholders" },
};

const storedTable: { [K in keyof FfmpegStore]?: StoredField } = {
  remoteVersions: { kind: "records", of: remoteRowTable },
  installedVersions: { kind: "records", of: ffmpegVersionTable },
  sourceMessage: { kind: "optionalRecord", of: sourceMessageTable },
  runtimeVersion: { kind: "exactText" },
  runtimeExecutablePath: { kind: "optionalExactText" },
};

// Stored fields replace the initial ones only when they have the right shape, and stored rows
// are read field by field, so a damaged entry cannot break the pages that read them.
export const mergeStored = (stored: unknown, current: FfmpegStore): FfmpegStore => readOver(stored, storedTable, current);

// A reply that is not a list counts as an empty one.
export function listOf(reply: unknown): FfmpegVersion[] {
  return readFfmpegVersions(reply);
}

export function readRefreshResult(reply: unknown): FfmpegRefreshResult {
  return readRecord(reply, ffmpegRefreshResultTable) ?? { os: "", source: "builtin", fetched: 0, updated: 0, message: "" };
}
