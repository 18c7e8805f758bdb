// What the model manager shows for each model, derived from the listed records and the
// downloads this page runs. Pure, so the filter, size, path and button rules can be checked
// without a window.
import type { FfmpegModel } from "@/bridge/types";
import { splitsAtBackslash } from "@/lib/paths";

export type StatusFilter = "all" | "downloaded" | "not_downloaded" | "failed";
export const statusFilters: StatusFilter[] = ["all", "downloaded", "not_downloaded", "failed"];

// Model id to whole percent, for the downloads started on this page and not yet ended.
export type ProgressMap = Record<string, number>;

export type BadgeTone = "blue" | "red" | "green" | "grey";

export function isModelDownloading(model: FfmpegModel, progress: ProgressMap): boolean {
  return model.id in progress || model.downloadState === "downloading";
}

export function isModelDownloaded(model: FfmpegModel): boolean {
  return model.installed || model.downloadState === "downloaded";
}

export function downloadedCount(models: FfmpegModel[]): number {
  return models.filter(isModelDownloaded).length;
}

function passesStatus(model: FfmpegModel, filter: StatusFilter, progress: ProgressMap): boolean {
  switch (filter) {
    case "all":
      return true;
    case "downloaded":
      return isModelDownloaded(model);
    case "not_downloaded":
      return model.downloadState === "not_downloaded" && !(model.id in progress);
    case "failed":
      return model.downloadState === "failed";
  }
}

export function filterModels(
  models: FfmpegModel[],
  filter: StatusFilter,
  search: string,
  progress: ProgressMap,
): FfmpegModel[] {
  const needle = search.trim().toLowerCase();
  return models.filter((model) => {
    if (!passesStatus(model, filter, progress)) return false;
    if (needle === "") return true;
    const haystack = [model.name, model.modelType, model.provider, model.description ?? "", model.version ?? ""]
      .join(" ")
      .toLowerCase();
    return haystack.includes(needle);
  });
}

const SIZE_UNITS = ["B", "KB", "MB", "GB"] as const;

export function fileSizeText(size: number | null | undefined): string {
  if (size === null || size === undefined || !(size > 0)) return "-";
  let value = size;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = value >= 10 || unit === 0 ? 0 : 1;
  return `${value.toFixed(digits)} ${SIZE_UNITS[unit]}`;
}

// FFmpeg filter options split on ":" and read "\" as an escape: forward slashes throughout,
// and a drive letter's colon escaped.
export function ffmpegPathForm(localPath: string | null | undefined): string | null {
  if (!localPath) return null;
  // In a whole path here a backslash is a character of a name, not a separator.
  if (!splitsAtBackslash(localPath)) return localPath;
  const slashed = localPath.replaceAll("\\", "/");
  return /^[A-Za-z]:/.test(slashed) ? `${slashed[0]}\\${slashed.slice(1)}` : slashed;
}

export function modelBadge(model: FfmpegModel, progress: ProgressMap): { key: string; tone: BadgeTone } {
  if (isModelDownloading(model, progress)) return { key: "modelManager.status.downloading", tone: "blue" };
  if (model.downloadState === "failed") return { key: "modelManager.status.failed", tone: "red" };
  if (isModelDownloaded(model)) return { key: "modelManager.status.downloaded", tone: "green" };
  return { key: "modelManager.status.not_downloaded", tone: "grey" };
}

// A progress payload's percent as the bar shows it.
export function wholePercent(percent: unknown): number {
  if (typeof percent !== "number" || !Number.isFinite(percent)) return 0;
  return Math.min(100, Math.max(0, Math.round(percent)));
}

export interface CardButtons {
  downloadDisabled: boolean;
  downloadSpinning: boolean;
  // The label's key, and the percent to put after it while a download this page runs.
  downloadKey: string;
  downloadPercent: number | null;
  deleteDisabled: boolean;
  copyDisabled: boolean;
}

export function cardButtons(model: FfmpegModel, busyId: string | null, progress: ProgressMap): CardButtons {
  const busy = busyId === model.id;
  const downloading = isModelDownloading(model, progress);
  return {
    downloadDisabled: busy || downloading,
    downloadSpinning: busy || downloading,
    downloadKey: downloading
      ? "modelManager.status.downloading"
      : isModelDownloaded(model)
        ? "modelManager.actions.redownload"
        : "modelManager.actions.download",
    downloadPercent: downloading && model.id in progress ? progress[model.id] : null,
    deleteDisabled: busy || downloading || (!model.localPath && !model.installed),
    copyDisabled: !model.localPath,
  };
}
