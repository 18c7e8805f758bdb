// The records of the pages' own commands and events (builds, models, favourites, tasks, the
// release description), read by the one reader in ./records. They load with the first page
// that asks for one, not with the start-up chunk.
import type {
  FavoriteCommandItem,
  FfmpegDownloadProgress,
  FfmpegModel,
  FfmpegRefreshResult,
  FfmpegVersion,
  FfmpegVersionPage,
  MediaTaskEvent,
  MediaTaskLogEvent,
  ModelDownloadProgress,
  MyFileItem,
  TaskHistoryItem,
} from "./types";
import { isRecord, readList, readRecord, readValue, type Field, type RecordTable } from "./records";

const downloadState: Field = {
  kind: "text",
  fallback: "not_downloaded",
  known: ["not_downloaded", "downloading", "downloaded", "failed"],
};

export const ffmpegVersionTable: RecordTable<FfmpegVersion> = {
  rowKey: { kind: "text", key: true },
  source: { kind: "text" },
  os: { kind: "text" },
  version: { kind: "text" },
  publishedAt: { kind: "optionalText" },
  downloadUrl: { kind: "optionalText" },
  arch: { kind: "optionalText" },
  localPath: { kind: "optionalText" },
  updatedAt: { kind: "number" },
  downloadState,
  installed: { kind: "boolean" },
  isActive: { kind: "boolean" },
};

export const readFfmpegVersions = (raw: unknown): FfmpegVersion[] => readList(raw, ffmpegVersionTable);

export const ffmpegModelTable: RecordTable<FfmpegModel> = {
  id: { kind: "text", key: true },
  name: { kind: "text" },
  slug: { kind: "text" },
  modelType: { kind: "text" },
  provider: { kind: "text" },
  description: { kind: "optionalText" },
  version: { kind: "optionalText" },
  downloadUrl: { kind: "optionalText" },
  homepageUrl: { kind: "optionalText" },
  fileName: { kind: "optionalText" },
  fileSize: { kind: "optionalNumber" },
  localPath: { kind: "optionalText" },
  commandHint: { kind: "optionalText" },
  updatedAt: { kind: "number" },
  downloadState,
  installed: { kind: "boolean" },
};

export const readFfmpegModels = (raw: unknown): FfmpegModel[] => readList(raw, ffmpegModelTable);

export const favoriteCommandTable: RecordTable<FavoriteCommandItem> = {
  id: { kind: "text", key: true },
  title: { kind: "text" },
  description: { kind: "optionalText" },
  command: { kind: "text" },
  createdAt: { kind: "number" },
  updatedAt: { kind: "number" },
  deletedAt: { kind: "optionalNumber" },
  syncState: { kind: "text", fallback: "synced", known: ["synced", "pending_upsert", "pending_delete"] },
  serverVersion: { kind: "optionalNumber" },
  updatedByDeviceId: { kind: "optionalText" },
};

export const readFavoriteCommands = (raw: unknown): FavoriteCommandItem[] => readList(raw, favoriteCommandTable);

// A favourite as the server's change list gives it, in the ledger's form.
export const remoteFavoriteTable: RecordTable<FavoriteCommandItem> = {
  id: { kind: "exactText", key: true },
  title: { kind: "exactText" },
  description: { kind: "optionalText" },
  command: { kind: "exactText" },
  createdAt: { kind: "integer" },
  updatedAt: { kind: "integer" },
  deletedAt: { kind: "optionalInteger" },
  syncState: { kind: "exactText" },
  serverVersion: { kind: "optionalInteger" },
  updatedByDeviceId: { kind: "optionalText" },
};

export const taskHistoryTable: RecordTable<TaskHistoryItem> = {
  id: { kind: "text", key: true },
  task_type: { kind: "text" },
  status: { kind: "text" },
  input_path: { kind: "optionalText" },
  output_path: { kind: "optionalText" },
  created_at: { kind: "number" },
  finished_at: { kind: "optionalNumber" },
  error_message: { kind: "optionalText" },
};

// The release server's description of its latest release. Any truthy value makes it mandatory
// but the texts "false" and "0": those, {} and [] install nothing unasked.
export interface ReleaseInfo {
  version: string;
  notes: string | null;
  mandatory: boolean;
}

export const releaseInfoTable: RecordTable<ReleaseInfo> = {
  version: { kind: "text" },
  notes: { kind: "optionalText" },
  mandatory: { kind: "truthy" },
};

export const readReleaseInfo = (raw: unknown): ReleaseInfo | null => readRecord(raw, releaseInfoTable);

export const readTaskHistory = (raw: unknown): TaskHistoryItem[] => readList(raw, taskHistoryTable);

export const myFileTable: RecordTable<MyFileItem> = { ...taskHistoryTable, is_favorite: { kind: "boolean" } };

export const readMyFiles = (raw: unknown): MyFileItem[] => readList(raw, myFileTable);

// A page of the catalogue; its counts follow from the list where they are wrong.
export function readFfmpegVersionPage(raw: unknown): FfmpegVersionPage {
  const page = isRecord(raw) ? raw : {};
  const list = readFfmpegVersions(page.list);
  return {
    list,
    total: readValue(page.total, "number") || list.length,
    hasMore: readValue(page.hasMore, "boolean"),
    nextOffset: readValue(page.nextOffset, "number"),
  };
}

export const taskEventTable: RecordTable<MediaTaskEvent> = {
  task_id: { kind: "text", key: true },
  task_type: { kind: "text" },
  file_type: { kind: "optionalText" },
  event_type: { kind: "text" },
  progress: { kind: "number" },
  output_path: { kind: "optionalText" },
  output_size: { kind: "optionalNumber" },
  error_message: { kind: "optionalText" },
};

export const readTaskEvent = (raw: unknown): MediaTaskEvent | null => readRecord(raw, taskEventTable);

export const taskLogTable: RecordTable<MediaTaskLogEvent> = {
  task_id: { kind: "text", key: true },
  task_type: { kind: "text" },
  stream: { kind: "text" },
  line: { kind: "text" },
  ts: { kind: "number" },
  redraw: { kind: "boolean" },
};

export const readTaskLog = (raw: unknown): MediaTaskLogEvent | null => readRecord(raw, taskLogTable);

const progressStatus: Field = { kind: "text", fallback: "downloading", known: ["downloading", "completed"] };

export const ffmpegProgressTable: RecordTable<FfmpegDownloadProgress> = {
  rowKey: { kind: "text", key: true },
  downloaded: { kind: "number" },
  total: { kind: "optionalNumber" },
  percent: { kind: "number" },
  status: progressStatus,
};

export const readFfmpegProgress = (raw: unknown): FfmpegDownloadProgress | null => readRecord(raw, ffmpegProgressTable);

export const modelProgressTable: RecordTable<ModelDownloadProgress> = {
  id: { kind: "text", key: true },
  downloaded: { kind: "number" },
  total: { kind: "optionalNumber" },
  percent: { kind: "number" },
  status: progressStatus,
};

export const readModelProgress = (raw: unknown): ModelDownloadProgress | null => readRecord(raw, modelProgressTable);

export const ffmpegRefreshResultTable: RecordTable<FfmpegRefreshResult> = {
  os: { kind: "text" },
  source: { kind: "text", fallback: "builtin" },
  fetched: { kind: "number" },
  updated: { kind: "number" },
  message: { kind: "text" },
};
