// The shapes of the FFmpeg store: its state, what it keeps across starts, and its actions.
import type { FfmpegRefreshResult, FfmpegVersion } from "@/bridge/types";

export type EnsureStage = "idle" | "checking" | "downloading" | "activating" | "ready" | "error";

export interface SourceMessage {
  key: "source.loading" | "source.query_failed" | "source.loaded_count";
  values?: Record<string, unknown>;
}

export interface RemoteVersionRow {
  rowKey: string;
  source: string;
  version: string;
  releaseDate: string;
  osRaw: string;
  archRaw: string;
  arch: string;
  downloadState: string;
}

export interface DownloadOptions {
  silentError?: boolean;
  ensureFlow?: boolean;
  autoActivate?: boolean;
}

export interface ActivateOptions {
  quietEnsure?: boolean;
}

export interface FfmpegPersistedState {
  remoteVersions: RemoteVersionRow[];
  installedVersions: FfmpegVersion[];
  sourceMessage: SourceMessage | null;
  runtimeVersion: string;
  runtimeExecutablePath: string | null;
}

export interface FfmpegStoreState extends FfmpegPersistedState {
  busyRowKey: string | null;
  isRefreshingRemote: boolean;
  cancelingRowKey: string | null;
  downloadProgress: Record<string, number>;
  ensureStage: EnsureStage;
  ensureMessage: string;
  ensureTargetRowKey: string | null;
}

export interface FfmpegStoreActions {
  init(): Promise<void>;
  refreshRuntime(): Promise<void>;
  // The installed list and the running build read together and taken in one change: the badge,
  // the version and what Run starts never come from two moments. Fails as loadInstalled does,
  // and then changes neither.
  refreshActive(): Promise<void>;
  loadInstalled(): Promise<void>;
  loadRemote(): Promise<void>;
  refreshAll(): Promise<void>;
  refreshRemoteVersions(): Promise<FfmpegRefreshResult>;
  downloadVersion(rowKey: string, options?: DownloadOptions): Promise<void>;
  cancelDownload(rowKey: string): Promise<void>;
  activateVersion(rowKey: string, options?: ActivateOptions): Promise<void>;
  deleteVersion(rowKey: string): Promise<void>;
  ensureReadyForHome(): Promise<void>;
}

export type FfmpegStore = FfmpegStoreState & FfmpegStoreActions;
