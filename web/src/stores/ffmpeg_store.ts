// FFmpeg builds: the catalogue's first page, the installed builds, the active runtime and the
// downloads this page runs. The flow that makes sure a build is ready before the workbench
// runs a command lives in ffmpeg_readiness; the pure parts in ffmpeg_mappers.
import { create } from "zustand";
import { persist } from "zustand/middleware";
import { BackendBridge } from "@/bridge";
import type { FfmpegDownloadProgress } from "@/bridge/types";
import { workbenchFixedTexts } from "@/i18n/workbenchFixedTexts";
import { listOf, mergeInstalled, readRefreshResult, mergeStored, progressPercent, toRemoteRow, without } from "./ffmpeg_mappers";
import { ensureReadyForHome, failureMessage, followsFlow, REMOTE_PAGE } from "./ffmpeg_readiness";
import { persistedStorage } from "./persistedStorage";
import type { DownloadOptions, FfmpegPersistedState, FfmpegStore, FfmpegStoreState } from "./ffmpeg_types";

export type * from "./ffmpeg_types";
export { activeExecutable, archLabel, progressPercent, toRemoteRow } from "./ffmpeg_mappers";

export const FFMPEG_STORE_KEY = "ffmpeg_store";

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

// The native side's exact text for a download stopped by the user; a failure whose text merely
// names "cancel" (a host called so) is a failure.
export const DOWNLOAD_CANCELED = "download canceled";
const isCancellation = (message: string) => message === DOWNLOAD_CANCELED;

const bridge = () => BackendBridge.getInstance();

export const useFfmpegStore = create<FfmpegStore>()(
  persist(
    (set, get) => {
      const failedDownload = async (rowKey: string, failure: unknown, options: DownloadOptions) => {
        const message = failureMessage(failure);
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
        if (followsFlow(get(), rowKey, options)) {
          if (cancelled) set({ ensureStage: "idle", ensureMessage: DOWNLOAD_CANCELED, ensureTargetRowKey: null });
          else set({ ensureStage: "error", ensureMessage: `download failed: ${message}` });
        }
        if (options.silentError) return;
        if (followUp !== undefined) throw followUp;
        // The bridge error goes along as the cause: the page reads its code.
        if (!cancelled) throw new Error(`download failed: ${message}`, { cause: failure });
      };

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
            await Promise.all([get().loadRemote(), get().refreshActive()]);
          } catch (error) {
            // The running build is asked for even when a list fails.
            await get().refreshRuntime();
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

        refreshActive: async () => {
          const [reply, info] = await Promise.all([
            bridge().listInstalledFfmpegVersions(),
            bridge()
              .getCurrentFfmpegRuntimeInfo()
              .catch(() => null),
          ]);
          const installed = listOf(reply);
          set((s) => ({
            installedVersions: mergeInstalled(installed, s.installedVersions, s.downloadProgress),
            runtimeVersion: info?.version || "unknown",
            runtimeExecutablePath: info?.executablePath ?? null,
          }));
        },

        loadInstalled: async () => {
          const reply = listOf(await bridge().listInstalledFfmpegVersions());
          set((s) => ({ installedVersions: mergeInstalled(reply, s.installedVersions, s.downloadProgress) }));
        },

        loadRemote: async () => {
          const page = await bridge().listFfmpegVersions({ ...REMOTE_PAGE });
          const list = listOf((page as { list?: unknown } | null)?.list);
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
            const result = readRefreshResult(await bridge().refreshFfmpegVersions());
            await Promise.all([get().loadRemote(), get().refreshActive()]);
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
            const found = listOf((page as { list?: unknown } | null)?.list).find((version) => version.rowKey === rowKey);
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
              const downloadProgress = { ...s.downloadProgress, [rowKey]: percent };
              if (!options.ensureFlow || s.ensureTargetRowKey !== rowKey) return { downloadProgress };
              return { downloadProgress, ensureMessage: `${workbenchFixedTexts.readiness.downloadingPercent.text}${percent}%` };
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
              await failedDownload(rowKey, error, options);
              return;
            }
            recordDownloaded(rowKey, path, false);
            if (options.autoActivate) {
              if (options.ensureFlow) set({ ensureStage: "activating", ensureMessage: "download completed, activating..." });
              try {
                await bridge().activateFfmpegVersion(rowKey);
              } catch (error) {
                // Failed as a download does; the build itself stays installed.
                const message = `download failed: ${failureMessage(error)}`;
                await get()
                  .refreshAll()
                  .catch(() => undefined);
                if (followsFlow(get(), rowKey, options)) set({ ensureStage: "error", ensureMessage: message });
                if (!options.silentError) throw new Error(message, { cause: error });
                return;
              }
              recordDownloaded(rowKey, path, true);
            }
            await Promise.all([get().loadRemote(), get().refreshActive()]).catch(async (error: unknown) => {
              refreshFailure = error;
              await get().refreshRuntime();
            });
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
                ? { ensureStage: "idle" as const, ensureMessage: DOWNLOAD_CANCELED, ensureTargetRowKey: null }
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
            await Promise.all([get().loadRemote(), get().refreshActive()]);
            if (!quiet) set({ ensureStage: "ready", ensureMessage: "FFmpeg is ready" });
          } catch (error) {
            if (!quiet) set({ ensureStage: "error", ensureMessage: `activate failed: ${failureMessage(error)}` });
            throw error;
          } finally {
            set({ busyRowKey: null });
          }
        },

        deleteVersion: async (rowKey) => {
          set({ busyRowKey: rowKey });
          try {
            await bridge().deleteFfmpegVersion(rowKey);
            await Promise.all([get().loadRemote(), get().refreshActive()]);
          } finally {
            set({ busyRowKey: null });
          }
        },

        ensureReadyForHome: () => ensureReadyForHome({ get, set, bridge }),
      };
    },
    {
      name: FFMPEG_STORE_KEY,
      version: 0,
      // The catalogue's page is read again at every start: it is the first to go.
      storage: persistedStorage<FfmpegPersistedState>({
        label: "FFmpeg builds",
        smaller: { state: (state) => ({ ...state, remoteVersions: [] }), without: "the catalogue" },
      }),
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
