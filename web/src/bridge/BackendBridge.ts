// The page's single door to native commands and events: one typed method per command, on
// top of the event hub.
import { invoke as shellInvoke } from "@/platform/core";
import { REVEAL_ITEM_IN_DIR, revealItemsInDir } from "@/platform/opener";
import { BridgeInvokeError, parseInvokeError } from "./BridgeInvokeError";
import { EventHub } from "./EventHub";
import { readCurrentVersion, readGuardStatus, readRecord, readTextMap, readTokenResponse, readValue } from "./records";

// The pages' record tables load with the first page that asks for one, not at start.
const pageRecords = () => import("./pageRecords");
import type {
  AuthExchangeCodeInput,
  AuthTokenResponse,
  ClientLogInput,
  CurrentFfmpegVersion,
  FavoriteCommandInput,
  FavoriteCommandItem,
  FavoriteCommandSyncAck,
  FavoriteSyncQuery,
  FfmpegDownloadProgress,
  FfmpegModel,
  FfmpegRefreshResult,
  FfmpegVersion,
  FfmpegVersionPage,
  FfmpegVersionQuery,
  MediaTaskRequest,
  ModelDownloadProgress,
  MyFileItem,
  MyFilesPage,
  TaskHistoryItem,
  UpdaterGuardStatus,
} from "./types";

export const FFMPEG_DOWNLOAD_PROGRESS_EVENT = "ffmpeg-download-progress";
export const FFMPEG_MODEL_DOWNLOAD_PROGRESS_EVENT = "ffmpeg-model-download-progress";

function withoutUndefined(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) if (value !== undefined) out[key] = value;
  return out;
}

function isNonEmpty(value: unknown): boolean {
  return value !== undefined && value !== null && value !== "";
}

// The catalogue is per operating system; the web view knows which one it runs on.
export function detectOs(): string {
  if (typeof navigator === "undefined") return "windows";
  const platform = (navigator.platform ?? "").toLowerCase();
  const agent = (navigator.userAgent ?? "").toLowerCase();
  if (platform.includes("mac") || agent.includes("mac os")) return "macos";
  if (platform.includes("linux") || agent.includes("linux")) return "linux";
  return "windows";
}

export class BackendBridge extends EventHub {
  private static instance: BackendBridge | null = null;

  constructor() {
    super();
    if (BackendBridge.instance) return BackendBridge.instance;
    BackendBridge.instance = this;
  }

  static getInstance(): BackendBridge {
    return BackendBridge.instance ?? new BackendBridge();
  }

  // ---- core operations

  // A reply is typed unknown: each method below hands it to its reader in ./records.
  async invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    try {
      return await shellInvoke(command, withoutUndefined(args));
    } catch (error) {
      throw parseInvokeError(error, command);
    }
  }

  parseInvokeError(error: unknown, command: string): BridgeInvokeError {
    return parseInvokeError(error, command);
  }

  private async discard(command: string, args?: Record<string, unknown>): Promise<void> {
    await this.invoke(command, args);
  }

  private async withProgress<T, P>(
    eventName: string,
    read: (payload: unknown) => P | null,
    matches: (payload: P) => boolean,
    onProgress: ((payload: P) => void) | undefined,
    call: () => Promise<T>,
  ): Promise<T> {
    if (!onProgress) return call();
    const release = await this.on(eventName, (raw) => {
      const payload = read(raw);
      if (payload !== null && matches(payload)) onProgress(payload);
    });
    try {
      return await call();
    } finally {
      release();
    }
  }

  // A download's progress events name the same key as its command's one argument, so other
  // downloads running at the same time never reach this one's onProgress.
  private download<P>(
    command: string,
    eventName: string,
    read: (payload: unknown) => P | null,
    key: keyof P & string,
    value: string,
    onProgress: ((progress: P) => void) | undefined,
  ): Promise<string> {
    return this.withProgress<string, P>(
      eventName,
      read,
      (payload) => payload[key] === value,
      onProgress,
      async () => readValue(await this.invoke(command, { [key]: value }), "text"),
    );
  }

  // ---- shell

  async getDeviceId(): Promise<string> {
    return readValue(await this.invoke("get_device_id"), "text");
  }

  reportClientLog(log: ClientLogInput): Promise<void> {
    return this.discard("report_client_log", { log });
  }

  async exportLogsArchive(): Promise<string> {
    return readValue(await this.invoke("export_logs_archive"), "text");
  }

  // ---- sign-in and update guard

  async authExchangeCode(input: AuthExchangeCodeInput): Promise<AuthTokenResponse | null> {
    return readTokenResponse(await this.invoke("auth_exchange_code", { input }));
  }

  // The sign-in store in the desktop's credential store, limited to its own keys.
  async authStoreLoad(): Promise<Record<string, string>> {
    return readTextMap(await this.invoke("auth_store_load"));
  }

  authStoreSet(key: string, value: string): Promise<void> {
    return this.discard("auth_store_set", { key, value });
  }

  authStoreRemove(key: string): Promise<void> {
    return this.discard("auth_store_remove", { key });
  }

  async updaterGuardGetStatus(): Promise<UpdaterGuardStatus | null> {
    return readGuardStatus(await this.invoke("updater_guard_get_status"));
  }

  async updaterGuardReportSuccess(): Promise<UpdaterGuardStatus | null> {
    return readGuardStatus(await this.invoke("updater_guard_report_success"));
  }

  async updaterGuardReportFailure(reason?: string): Promise<UpdaterGuardStatus | null> {
    return readGuardStatus(await this.invoke("updater_guard_report_failure", { reason }));
  }

  updaterGuardReset(): Promise<void> {
    return this.discard("updater_guard_reset");
  }

  // ---- favourites

  async listFavoriteCommands(limit = 100, offset = 0): Promise<FavoriteCommandItem[]> {
    return (await pageRecords()).readFavoriteCommands(await this.invoke("list_favorite_commands", { limit, offset }));
  }

  async createFavoriteCommand(input: FavoriteCommandInput): Promise<FavoriteCommandItem | null> {
    return readRecord(await this.invoke("create_favorite_command", { input }), (await pageRecords()).favoriteCommandTable);
  }

  deleteFavoriteCommand(id: string): Promise<void> {
    return this.discard("delete_favorite_command", { id });
  }

  async listFavoriteCommandsForSync(query?: FavoriteSyncQuery): Promise<FavoriteCommandItem[]> {
    return (await pageRecords()).readFavoriteCommands(await this.invoke("list_favorite_commands_for_sync", { query }));
  }

  async listPendingFavoriteCommandSync(limit = 200): Promise<FavoriteCommandItem[]> {
    return (await pageRecords()).readFavoriteCommands(await this.invoke("list_pending_favorite_command_sync", { limit }));
  }

  async applyRemoteFavoriteCommandChanges(items: FavoriteCommandItem[]): Promise<number> {
    return readValue(await this.invoke("apply_remote_favorite_command_changes", { input: { items } }), "number");
  }

  async markFavoriteCommandsSynced(acks: FavoriteCommandSyncAck[]): Promise<number> {
    return readValue(await this.invoke("mark_favorite_commands_synced", { input: { acks } }), "number");
  }

  // With an account, a cursor stored for another account reads as 0.
  async getFavoriteCommandSyncCursor(account?: string): Promise<number> {
    return readValue(await this.invoke("get_favorite_command_sync_cursor", account === undefined ? undefined : { account }), "number");
  }

  setFavoriteCommandSyncCursor(cursor: number, account?: string): Promise<void> {
    return this.discard("set_favorite_command_sync_cursor", { input: account === undefined ? { cursor } : { cursor, account } });
  }

  // ---- media tasks and history

  submitMediaTasks(tasks: MediaTaskRequest[], priority = "normal"): Promise<void> {
    return this.discard("cli_task_submit", { tasks, priority });
  }

  async hasRunningMediaTasksByType(taskType?: string): Promise<boolean> {
    return readValue(await this.invoke("media_task_has_running_by_type", isNonEmpty(taskType) ? { taskType } : {}), "boolean");
  }

  clearMediaTaskQueueByType(stopRunning = false, taskType?: string): Promise<void> {
    return this.discard(
      "media_task_clear_by_type_with_stop",
      isNonEmpty(taskType) ? { stopRunning, taskType } : { stopRunning },
    );
  }

  cancelMediaTaskById(id: string): Promise<void> {
    return this.discard("media_task_cancel_task", { id });
  }

  async getTaskHistory(
    limit = 50,
    offset = 0,
    taskType?: string,
    keyword?: string,
    sortBy?: string,
    sortOrder?: string,
  ): Promise<TaskHistoryItem[]> {
    return (await pageRecords()).readTaskHistory(await this.invoke("get_task_history", { limit, offset, taskType, keyword, sortBy, sortOrder }));
  }

  deleteTaskHistory(id: string): Promise<void> {
    return this.discard("delete_task_history", { id });
  }

  clearTaskHistory(taskType?: string): Promise<void> {
    return this.discard("clear_task_history", { taskType });
  }

  async getMyFiles(
    limit = 10,
    offset = 0,
    keyword?: string,
    sortBy?: string,
    sortOrder?: string,
    mediaType?: string,
  ): Promise<MyFileItem[]> {
    return (await pageRecords()).readMyFiles(await this.invoke("get_my_files", { limit, offset, keyword, sortBy, sortOrder, mediaType }));
  }

  // The list's own arguments; one extra row tells whether another page exists.
  async getMyFilesPage(...[limit = 10, ...rest]: Parameters<BackendBridge["getMyFiles"]>): Promise<MyFilesPage> {
    const pageSize = Math.max(1, limit);
    const rows = await this.getMyFiles(pageSize + 1, ...rest);
    return { list: rows.slice(0, pageSize), hasMore: rows.length > pageSize };
  }

  // ---- FFmpeg builds and models

  async listFfmpegVersions(query?: FfmpegVersionQuery): Promise<FfmpegVersionPage> {
    const fields: FfmpegVersionQuery = { ...(query ?? {}) };
    if (fields.os === undefined || fields.os === null) fields.os = detectOs();
    return (await pageRecords()).readFfmpegVersionPage(await this.invoke("list_ffmpeg_versions", { query: fields }));
  }

  async listInstalledFfmpegVersions(): Promise<FfmpegVersion[]> {
    return (await pageRecords()).readFfmpegVersions(await this.invoke("list_installed_ffmpeg_versions"));
  }

  async refreshFfmpegVersions(): Promise<FfmpegRefreshResult | null> {
    return readRecord(await this.invoke("refresh_ffmpeg_versions"), (await pageRecords()).ffmpegRefreshResultTable);
  }

  async downloadFfmpegVersion(rowKey: string, onProgress?: (progress: FfmpegDownloadProgress) => void): Promise<string> {
    const { readFfmpegProgress } = await pageRecords();
    return this.download("download_ffmpeg_version", FFMPEG_DOWNLOAD_PROGRESS_EVENT, readFfmpegProgress, "rowKey", rowKey, onProgress);
  }

  cancelFfmpegDownload(rowKey: string): Promise<void> {
    return this.discard("cancel_ffmpeg_download", { rowKey });
  }

  updateFfmpegDownloadState(rowKey: string, state: string): Promise<void> {
    return this.discard("update_ffmpeg_download_state", { rowKey, state });
  }

  activateFfmpegVersion(rowKey: string): Promise<void> {
    return this.discard("activate_ffmpeg_version", { rowKey });
  }

  deleteFfmpegVersion(rowKey: string): Promise<void> {
    return this.discard("delete_ffmpeg_version", { rowKey });
  }

  async getCurrentFfmpegRuntimeInfo(): Promise<CurrentFfmpegVersion> {
    return readCurrentVersion(await this.invoke("get_current_ffmpeg_version"));
  }

  async getCurrentFfmpegVersion(): Promise<string> {
    const info = await this.getCurrentFfmpegRuntimeInfo();
    return info.displayVersion || info.version || "unknown";
  }

  async listFfmpegModels(): Promise<FfmpegModel[]> {
    return (await pageRecords()).readFfmpegModels(await this.invoke("list_ffmpeg_models"));
  }

  async downloadFfmpegModel(id: string, onProgress?: (progress: ModelDownloadProgress) => void): Promise<string> {
    const { readModelProgress } = await pageRecords();
    return this.download("download_ffmpeg_model", FFMPEG_MODEL_DOWNLOAD_PROGRESS_EVENT, readModelProgress, "id", id, onProgress);
  }

  deleteFfmpegModel(id: string): Promise<void> {
    return this.discard("delete_ffmpeg_model", { id });
  }

  // The list form of the reveal command; the first, single-path attempt lives with its caller.
  async revealItemInDirFallback(path: string): Promise<void> {
    try {
      await revealItemsInDir([path]);
    } catch (error) {
      throw parseInvokeError(error, REVEAL_ITEM_IN_DIR);
    }
  }
}
