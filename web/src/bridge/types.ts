// Records that cross the command channel, as the native side writes them.

export type DownloadState = "not_downloaded" | "downloading" | "downloaded" | "failed";
export type FavoriteSyncState = "synced" | "pending_upsert" | "pending_delete";

export interface ClientLogInput {
  level: string;
  category: string;
  message: string;
  stack?: string;
  url?: string;
  meta?: unknown;
  timestamp?: number;
}

export interface AuthExchangeCodeInput {
  tokenEndpoint: string;
  clientId: string;
  code: string;
  codeVerifier: string;
  redirectUri: string;
}

export interface AuthTokenResponse {
  access_token: string;
  refresh_token?: string | null;
  expires_in?: number | null;
  token_type?: string | null;
  id_token?: string | null;
}

export interface UpdaterGuardStatus {
  shouldForceUpdate: boolean;
  effectiveFailCount: number;
  lastSuccessAtMs: number | null;
}

export interface FavoriteCommandItem {
  id: string;
  title: string;
  description: string | null;
  command: string;
  createdAt: number;
  updatedAt: number;
  deletedAt: number | null;
  syncState: FavoriteSyncState;
  serverVersion: number | null;
  updatedByDeviceId: string | null;
}

export interface FavoriteCommandInput {
  title: string;
  command: string;
  description?: string | null;
}

export interface FavoriteSyncQuery {
  limit?: number;
  offset?: number;
  includeDeleted?: boolean;
}

export interface FavoriteCommandSyncAck {
  id: string;
  updatedAt: number | null;
  deletedAt: number | null;
  serverVersion: number | null;
  updatedByDeviceId: string | null;
  // The row as it was pushed: a row changed since then stays pending.
  pushedUpdatedAt?: number;
  pushedSyncState?: string;
}

export interface MediaTaskRequest {
  task_id: string;
  task_type: string;
  command: string;
  args: string[];
  input_path?: string | null;
  output_path?: string | null;
}

export interface TaskHistoryItem {
  id: string;
  task_type: string;
  status: string;
  input_path: string | null;
  output_path: string | null;
  created_at: number;
  finished_at: number | null;
  error_message: string | null;
}

export interface MyFileItem extends TaskHistoryItem {
  is_favorite: boolean;
}

export interface MediaTaskEvent {
  task_id: string;
  task_type: string;
  file_type?: string | null;
  event_type: string;
  progress: number;
  output_path?: string | null;
  output_size?: number | null;
  error_message?: string | null;
}

export interface MediaTaskLogEvent {
  task_id: string;
  task_type: string;
  stream: string;
  line: string;
  ts: number;
  // Drawn over the stream's previous line (FFmpeg redraws its progress after a carriage return).
  redraw?: boolean;
}

export interface MyFilesPage {
  list: MyFileItem[];
  hasMore: boolean;
}

export interface FfmpegVersion {
  rowKey: string;
  source: string;
  os: string;
  version: string;
  publishedAt: string | null;
  downloadUrl: string | null;
  arch: string | null;
  localPath: string | null;
  updatedAt: number;
  downloadState: DownloadState;
  installed: boolean;
  isActive: boolean;
}

export interface FfmpegVersionQuery {
  os?: string | null;
  arch?: string | null;
  keyword?: string | null;
  limit?: number | null;
  offset?: number | null;
}

export interface FfmpegVersionPage {
  list: FfmpegVersion[];
  total: number;
  hasMore: boolean;
  nextOffset: number;
}

export interface FfmpegRefreshResult {
  os: string;
  source: "backend" | "builtin";
  fetched: number;
  updated: number;
  message: string;
}

export interface CurrentFfmpegVersion {
  version: string;
  displayVersion: string;
  executablePath: string | null;
}

export interface FfmpegDownloadProgress {
  rowKey: string;
  downloaded: number;
  // The announced body length; null when the response announced none.
  total: number | null;
  percent: number;
  status: "downloading" | "completed";
}

export interface ModelDownloadProgress {
  id: string;
  downloaded: number;
  // The announced body length; null when the response announced none.
  total: number | null;
  percent: number;
  status: "downloading" | "completed";
}

export interface FfmpegModel {
  id: string;
  name: string;
  slug: string;
  modelType: string;
  provider: string;
  description: string | null;
  version: string | null;
  downloadUrl: string | null;
  homepageUrl: string | null;
  fileName: string | null;
  fileSize: number | null;
  localPath: string | null;
  commandHint: string | null;
  updatedAt: number;
  downloadState: DownloadState;
  installed: boolean;
}

export interface SingleInstancePayload {
  args: string[];
  cwd: string;
}
