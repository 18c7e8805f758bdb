// The rules of the task history page that need no window: the request for a page, the sort
// toggle, durations, names and the folder an output opens in.
import { outside, type Drawn, type ShownTranslate } from "@/i18n/shown";
import type { TaskHistoryItem } from "@/bridge/types";
import { fixedTexts, type FixedText } from "@/i18n/fixedTexts";
import { fileBaseName, fileExtension } from "@/lib/utils";
import { lastSeparator, pathParts, withoutTrailingSeparators } from "@/lib/paths";

export const historyPageSize = 10;

export type SortColumn = "output_name" | "created_at";

export interface SortEntry {
  id: string;
  desc: boolean;
}

export const initialSorting: SortEntry[] = [{ id: "created_at", desc: true }];

export interface HistoryRequest {
  limit: number;
  offset: number;
  keyword?: string;
  sortBy: SortColumn;
  sortOrder: "asc" | "desc";
}

// One row more than a page tells whether a further page exists.
export function historyRequest(pageIndex: number, sorting: SortEntry[], keyword: string): HistoryRequest {
  const first = sorting[0];
  const sortBy: SortColumn = first?.id === "output_name" || first?.id === "created_at" ? first.id : "created_at";
  return {
    limit: historyPageSize + 1,
    offset: pageIndex * historyPageSize,
    ...(keyword === "" ? {} : { keyword }),
    sortBy,
    sortOrder: first?.desc ? "desc" : "asc",
  };
}

// Ascending turns to descending; anything else starts that column ascending.
export function nextSorting(current: SortEntry[], column: SortColumn): SortEntry[] {
  const first = current[0];
  if (first?.id === column && !first.desc) return [{ id: column, desc: true }];
  return [{ id: column, desc: false }];
}

export function isLive(status: string): boolean {
  return status === "processing" || status === "idle";
}

// Older rows may hold seconds; anything below this is no plausible millisecond time.
const SECONDS_LIMIT = 100_000_000_000;

function toMs(value: number): number {
  return value < SECONDS_LIMIT ? value * 1000 : value;
}

export function taskDurationSeconds(row: Pick<TaskHistoryItem, "status" | "created_at" | "finished_at">, now: number): number {
  if (isLive(row.status)) return Math.max(0, Math.floor((now - row.created_at) / 1000));
  const created = row.created_at;
  const finished = row.finished_at;
  if (typeof created !== "number" || typeof finished !== "number") return 0;
  if (!Number.isFinite(created) || !Number.isFinite(finished)) return 0;
  const start = toMs(created);
  const end = toMs(finished);
  return end > start ? (end - start) / 1000 : 0;
}

export function formatDuration(seconds: number): string {
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  const rest = Math.floor(seconds % 60);
  return `${hours}:${minutes}:${rest}`;
}

const two = (n: number) => String(n).padStart(2, "0");

export function formatStartedAt(ms: number): string {
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return "";
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export function fileStem(path: string | null | undefined): string {
  return fileBaseName(path);
}

export function outputFormat(path: string | null | undefined): string {
  return fileExtension(path) ?? "";
}

export function parentFolder(path: string): string {
  const trimmed = withoutTrailingSeparators(path);
  const cut = lastSeparator(trimmed);
  return cut < 0 ? trimmed : trimmed.slice(0, cut);
}

// A numbered image sequence (frame_%04d.png) is no one file: its folder is opened instead.
export function openTarget(outputPath: string): string {
  const trimmed = withoutTrailingSeparators(outputPath);
  const last = pathParts(trimmed).pop() ?? "";
  return /%\d+d/i.test(last) ? parentFolder(outputPath) : outputPath;
}

export type StatusTone = "green" | "blue" | "red" | "grey" | "muted";

export function statusTone(status: string): StatusTone {
  switch (status) {
    case "finished":
      return "green";
    case "processing":
      return "blue";
    case "error":
      return "red";
    case "cancelled":
    case "idle":
      return "grey";
    default:
      return "muted";
  }
}

// The statuses that have a text of their own. Any other is stored text, shown as it is and
// never handed to the translator, which would read it as a key and expand what it holds.
const statusKeys = {
  finished: "status.finished",
  processing: "status.processing",
  error: "status.error",
  cancelled: "status.cancelled",
  idle: "status.idle",
} as const;

export function statusKey(status: string): (typeof statusKeys)[keyof typeof statusKeys] | null {
  return Object.hasOwn(statusKeys, status) ? statusKeys[status as keyof typeof statusKeys] : null;
}

// What the native side records, in English, for a run the end of the program cut short
// (task_cut_short_message there): shown in the reader's language.
export const CUT_SHORT_MESSAGE = "Cut short: the program ended while this task ran, so its output is incomplete";

export function errorTooltip(
  message: string | null | undefined,
  t: ShownTranslate,
): Drawn | FixedText {
  const trimmed = outside((message ?? "").trim());
  if (trimmed === CUT_SHORT_MESSAGE) return t("errors.cut_short");
  return trimmed === "" ? fixedTexts.history.unknownError : trimmed;
}
