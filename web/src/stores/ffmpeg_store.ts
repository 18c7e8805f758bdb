// FFmpeg builds and readiness: the catalogue's first page, the installed builds, the active
// runtime, the downloads this page runs, and the flow that makes sure a build is ready
// before the workbench runs a command.
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import { BackendBridge } from "@/bridge";
import type { FfmpegDownloadProgress, FfmpegRefreshResult, FfmpegVersion } from "@/bridge/types";
import { i18n } from "@/i18n/i18n";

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

export const FFMPEG_STORE_KEY = "ffmpeg_store";
const REMOTE_PAGE = { limit: 50, offset: 0 } as const;
const BUSY_STAGES: ReadonlySet<EnsureStage> = new Set(["ready", "checking", "downloading", "activating"]);

export const ffmpegStoreDefaults: FfmpegStoreState = {
  remoteVersions: [],
  installedVersions: [],
  sourceMessage: null,
  runtimeVersion: "unknown",
  runtimeExecutablePath: null,
  busyRowKey: null,
  isRefreshingRemote: false,
  cancelingRowKey: null,
  downloadProgress: {},
  ensureStage: "idle",
  ensureMessage: "",
  ensureTargetRowKey: null,
};

export function errorMessage(error: unknown): string {
  if (error && typeof error === "object" && "message" in error && typeof error.message === "string")
    return error.message;
  if (error === undefined || error === null) return "unknown error";
  return String(error);
}

export function isCancellation(message: string): boolean {
  return message.toLowerCase().includes("cancel");
}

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
    releaseDate: version.publishedAt ? version.publishedAt.slice(0, 10) : "-",
    osRaw,
    archRaw,
    arch: archLabel(osRaw, archRaw),
    downloadState: version.downloadState,
  };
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

function downloadPercentText(percent: number): string {
  const fallback = `Downloading FFmpeg ${percent}%`;
  if (!i18n.isInitialized) return fallback;
  return i18n.t("runtime.download_percent", { ns: "ffmpeg", percent, defaultValue: fallback });
}

function without(progress: Record<string, number>, rowKey: string): Record<string, number> {
  if (!(rowKey in progress)) return progress;
  const next = { ...progress };
  delete next[rowKey];
  return next;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// Stored fields replace the initial ones only when they have the right shape, so a damaged
// entry cannot break the pages that read them.
function mergeStored(stored: unknown, current: FfmpegStore): FfmpegStore {
  if (!isRecord(stored)) return current;
  const next = { ...current };
  if (Array.isArray(stored.remoteVersions)) next.remoteVersions = stored.remoteVersions.filter(isRecord) as never;
  if (Array.isArray(stored.installedVersions))
    next.installedVersions = stored.installedVersions.filter(isRecord) as never;
  if (stored.sourceMessage === null || (isRecord(stored.sourceMessage) && typeof stored.sourceMessage.key === "string"))
    next.sourceMessage = stored.sourceMessage as SourceMessage | null;
  if (typeof stored.runtimeVersion === "string") next.runtimeVersion = stored.runtimeVersion;
  if (stored.runtimeExecutablePath === null || typeof stored.runtimeExecutablePath === "string")
    next.runtimeExecutablePath = stored.runtimeExecutablePath;
  return next;
}

const bridge = () => BackendBridge.getInstance();

// A reply that is not a list counts as an empty one.
function listOf(reply: unknown): FfmpegVersion[] {
  return Array.isArray(reply) ? reply : [];
}

export const useFfmpegStore = create<FfmpegStore>()(
  persist(
    (set, get) => {
      const failedDownload = async (rowKey: string, message: string, options: DownloadOptions) => {
        const cancelled = isCancellation(message);
        set((s) => ({
          downloadProgress: without(s.downloadProgress, rowKey),
          installedVersions: cancelled
            ? s.installedVersions.filter((v) => v.rowKey !== rowKey || v.installed || v.isActive)
            : s.installedVersions.map((v) =>
                v.rowKey === rowKey ? { ...v, downloadState: v.installed || v.isActive ? "downloaded" : "failed" } : v,
              ),
        }));
        let followUp: unknown;
        try {
          if (!cancelled) await bridge().updateFfmpegDownloadState(rowKey, "failed");
          await get().refreshAll();
        } catch (error) {
          followUp = error;
        }
        // The stage is settled even when the follow-up calls fail, so it never stays "downloading".
        if (followsFlow(rowKey, options)) {
          if (cancelled) set({ ensureStage: "idle", ensureMessage: "download canceled", ensureTargetRowKey: null });
          else set({ ensureStage: "error", ensureMessage: `download failed: ${message}` });
        }
        if (options.silentError) return;
        if (followUp !== undefined) throw followUp;
        if (!cancelled) throw new Error(`download failed: ${message}`);
      };

      // The download is the readiness flow's own, or one it has taken over.
      const followsFlow = (rowKey: string, options: DownloadOptions) =>
        options.ensureFlow === true || (get().ensureStage === "downloading" && get().ensureTargetRowKey === rowKey);

      // As the native side has recorded it: on disk at `path` and, once activated, the only
      // active build. A refresh that fails afterwards then leaves no stale "downloading" row.
      const recordDownloaded = (rowKey: string, path: string, active: boolean) =>
        set((s) => ({
          installedVersions: s.installedVersions.map((v) => {
            if (v.rowKey === rowKey)
              return {
                ...v,
                downloadState: "downloaded" as const,
                installed: true,
                localPath: path || v.localPath,
                isActive: active || v.isActive,
              };
            return active && v.isActive ? { ...v, isActive: false } : v;
          }),
        }));

      return {
        ...ffmpegStoreDefaults,

        init: async () => {
          if (get().sourceMessage === null) set({ sourceMessage: { key: "source.loading" } });
          try {
            await get().refreshAll();
            await get().refreshRuntime();
          } catch (error) {
            console.error("init ffmpeg store failed:", error);
            set({ sourceMessage: { key: "source.query_failed" } });
          }
        },

        refreshRuntime: async () => {
          try {
            const info = await bridge().getCurrentFfmpegRuntimeInfo();
            set({ runtimeVersion: info.version || "unknown", runtimeExecutablePath: info.executablePath ?? null });
          } catch {
            set({ runtimeVersion: "unknown", runtimeExecutablePath: null });
          }
        },

        loadInstalled: async () => {
          const reply = listOf(await bridge().listInstalledFfmpegVersions());
          set((s) => ({ installedVersions: mergeInstalled(reply, s.installedVersions, s.downloadProgress) }));
        },

        loadRemote: async () => {
          const page = await bridge().listFfmpegVersions({ ...REMOTE_PAGE });
          const list = listOf(page?.list);
          set({
            remoteVersions: list.map(toRemoteRow),
            sourceMessage: { key: "source.loaded_count", values: { count: list.length } },
          });
        },

        refreshAll: async () => {
          await Promise.all([get().loadRemote(), get().loadInstalled()]);
        },

        refreshRemoteVersions: async () => {
          set({ isRefreshingRemote: true });
          try {
            const result = await bridge().refreshFfmpegVersions();
            await Promise.all([get().loadRemote(), get().loadInstalled(), get().refreshRuntime()]);
            return result;
          } finally {
            set({ isRefreshingRemote: false });
          }
        },

        downloadVersion: async (rowKey, options = {}) => {
          if (rowKey in get().downloadProgress) return;
          let remote = get().remoteVersions.find((row) => row.rowKey === rowKey);
          if (!remote) {
            const page = await bridge()
              .listFfmpegVersions({ ...REMOTE_PAGE })
              .catch(() => null);
            const found = page?.list?.find((version) => version.rowKey === rowKey);
            remote = found ? toRemoteRow(found) : undefined;
          }
          if (!remote) {
            if (options.silentError) return;
            throw new Error("target version not found");
          }
          // Another call may have started the same download while the catalogue was read.
          if (rowKey in get().downloadProgress) return;

          const row = remote;
          set((s) => {
            const known = s.installedVersions.some((v) => v.rowKey === rowKey);
            const installedVersions = known
              ? s.installedVersions.map((v) => (v.rowKey === rowKey ? { ...v, downloadState: "downloading" as const } : v))
              : [
                  ...s.installedVersions,
                  {
                    rowKey,
                    source: row.source,
                    os: row.osRaw,
                    version: row.version,
                    publishedAt: row.releaseDate === "-" ? null : row.releaseDate,
                    downloadUrl: null,
                    arch: row.archRaw === "" ? null : row.archRaw,
                    localPath: null,
                    updatedAt: Date.now(),
                    downloadState: "downloading" as const,
                    installed: false,
                    isActive: false,
                  },
                ];
            return {
              installedVersions,
              downloadProgress: { ...s.downloadProgress, [rowKey]: 0 },
              ...(options.ensureFlow
                ? {
                    ensureStage: "downloading" as const,
                    ensureMessage: `downloading FFmpeg ${row.version}`,
                    ensureTargetRowKey: rowKey,
                  }
                : {}),
            };
          });

          const onProgress = (payload: FfmpegDownloadProgress) => {
            const percent = progressPercent(payload);
            set((s) => {
              // A cancelled download's late events must not bring its entry back.
              if (!(rowKey in s.downloadProgress)) return {};
              const follows = options.ensureFlow && s.ensureTargetRowKey === rowKey;
              return {
                downloadProgress: { ...s.downloadProgress, [rowKey]: percent },
                ...(follows ? { ensureMessage: downloadPercentText(percent) } : {}),
              };
            });
          };

          // A failure after the download is reported as what failed: the activation, or the
          // refresh that follows; the build stays downloaded either way.
          let refreshFailure: unknown;
          try {
            let path: string;
            try {
              path = await bridge().downloadFfmpegVersion(rowKey, onProgress);
            } catch (error) {
              await failedDownload(rowKey, errorMessage(error), options);
              return;
            }
            recordDownloaded(rowKey, path, false);
            if (options.autoActivate) {
              if (options.ensureFlow)
                set({ ensureStage: "activating", ensureMessage: "download completed, activating..." });
              try {
                await bridge().activateFfmpegVersion(rowKey);
              } catch (error) {
                const message = `activate failed: ${errorMessage(error)}`;
                await get()
                  .refreshAll()
                  .catch(() => undefined);
                if (followsFlow(rowKey, options)) set({ ensureStage: "error", ensureMessage: message });
                if (!options.silentError) throw new Error(message, { cause: error });
                return;
              }
              recordDownloaded(rowKey, path, true);
            }
            await Promise.all([
              get()
                .refreshAll()
                .catch((error: unknown) => {
                  refreshFailure = error;
                }),
              get().refreshRuntime(),
            ]);
            if (options.ensureFlow) set({ ensureStage: "ready", ensureMessage: "FFmpeg is ready", ensureTargetRowKey: null });
          } finally {
            set((s) => ({ downloadProgress: without(s.downloadProgress, rowKey) }));
          }
          // A download the readiness flow adopted has ended well: let the flow settle on it.
          const state = get();
          if (!options.ensureFlow && state.ensureStage === "downloading" && state.ensureTargetRowKey === rowKey) {
            set({ ensureStage: "idle", ensureMessage: "", ensureTargetRowKey: null });
            await get().ensureReadyForHome();
          }
          if (refreshFailure !== undefined && !options.silentError) throw refreshFailure;
        },

        cancelDownload: async (rowKey) => {
          set({ cancelingRowKey: rowKey });
          try {
            await bridge().cancelFfmpegDownload(rowKey);
            set((s) => ({
              installedVersions: s.installedVersions.filter((v) => v.rowKey !== rowKey || v.installed || v.isActive),
              ...(s.ensureStage === "downloading" && s.ensureTargetRowKey === rowKey
                ? { ensureStage: "idle" as const, ensureMessage: "download canceled", ensureTargetRowKey: null }
                : {}),
            }));
            await get().refreshAll();
          } finally {
            set((s) => ({ cancelingRowKey: null, downloadProgress: without(s.downloadProgress, rowKey) }));
          }
        },

        activateVersion: async (rowKey, options = {}) => {
          const quiet = options.quietEnsure === true;
          set((s) => ({
            busyRowKey: rowKey,
            ...(!quiet && s.ensureStage !== "ready"
              ? { ensureStage: "activating" as const, ensureMessage: "activating FFmpeg..." }
              : {}),
          }));
          try {
            await bridge().activateFfmpegVersion(rowKey);
            await Promise.all([get().refreshAll(), get().refreshRuntime()]);
            if (!quiet) set({ ensureStage: "ready", ensureMessage: "FFmpeg is ready" });
          } catch (error) {
            if (!quiet) set({ ensureStage: "error", ensureMessage: `activate failed: ${errorMessage(error)}` });
            throw error;
          } finally {
            set({ busyRowKey: null });
          }
        },

        deleteVersion: async (rowKey) => {
          set({ busyRowKey: rowKey });
          try {
            await bridge().deleteFfmpegVersion(rowKey);
            await Promise.all([get().refreshAll(), get().refreshRuntime()]);
          } finally {
            set({ busyRowKey: null });
          }
        },

        ensureReadyForHome: async () => {
          if (BUSY_STAGES.has(get().ensureStage)) return;
          set({ ensureStage: "checking", ensureMessage: "checking...", ensureTargetRowKey: null });
          try {
            await get().refreshRuntime();
            const reply = listOf(await bridge().listInstalledFfmpegVersions());
            set((s) => ({ installedVersions: mergeInstalled(reply, s.installedVersions, s.downloadProgress) }));
            if (reply.length > 0) {
              if (reply.some((version) => version.isActive)) {
                await Promise.all([get().refreshAll(), get().refreshRuntime()]);
                set({ ensureStage: "ready", ensureMessage: "ready" });
                return;
              }
              await get().activateVersion(reply[0].rowKey);
              return;
            }
            await get().loadRemote();
            const running =
              Object.keys(get().downloadProgress)[0] ??
              get().installedVersions.find((version) => version.downloadState === "downloading")?.rowKey;
            if (running !== undefined) {
              set({ ensureStage: "downloading", ensureMessage: "downloading FFmpeg...", ensureTargetRowKey: running });
              return;
            }
            const first = get().remoteVersions[0];
            if (!first) {
              set({ ensureStage: "error", ensureMessage: "no usable remote FFmpeg version" });
              return;
            }
            await get().downloadVersion(first.rowKey, { autoActivate: true, ensureFlow: true, silentError: true });
          } catch (error) {
            set({ ensureStage: "error", ensureMessage: `FFmpeg failed: ${errorMessage(error)}` });
          }
        },
      };
    },
    {
      name: FFMPEG_STORE_KEY,
      version: 0,
      storage: createJSONStorage(() => window.localStorage),
      partialize: (s): FfmpegPersistedState => ({
        remoteVersions: s.remoteVersions,
        installedVersions: s.installedVersions,
        sourceMessage: s.sourceMessage,
        runtimeVersion: s.runtimeVersion,
        runtimeExecutablePath: s.runtimeExecutablePath,
      }),
      // Another version's layout is not ours to read: start from the initial values.
      migrate: () => ({}) as never,
      merge: (stored, current) => mergeStored(stored, current),
    },
  ),
);
