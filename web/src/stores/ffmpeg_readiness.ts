// The readiness flow: before the workbench runs a command, make sure some build is installed
// and active, activating or downloading one when none is. It drives the FFmpeg store through
// the store's own actions and records its stage there.
import type { BackendBridge } from "@/bridge";
import { errorMessage } from "@/lib/errorText";
import { listOf, mergeInstalled } from "./ffmpeg_mappers";
import type { DownloadOptions, EnsureStage, FfmpegStore, FfmpegStoreState } from "./ffmpeg_types";

export const REMOTE_PAGE = { limit: 50, offset: 0 } as const;
const BUSY_STAGES: ReadonlySet<EnsureStage> = new Set(["ready", "checking", "downloading", "activating"]);

// A failure's message inside the store's own ("download failed: M"): its text, whoever wrote it.
export const failureMessage = (error: unknown) => errorMessage(error) || "unknown error";

export interface StoreAccess {
  get(): FfmpegStore;
  set(partial: Partial<FfmpegStoreState> | ((state: FfmpegStore) => Partial<FfmpegStoreState>)): void;
  bridge(): BackendBridge;
}

// The download is the readiness flow's own, or one it has taken over.
export function followsFlow(state: FfmpegStoreState, rowKey: string, options: DownloadOptions): boolean {
  return options.ensureFlow === true || (state.ensureStage === "downloading" && state.ensureTargetRowKey === rowKey);
}

export async function ensureReadyForHome({ get, set, bridge }: StoreAccess): Promise<void> {
  if (BUSY_STAGES.has(get().ensureStage)) return;
  set({ ensureStage: "checking", ensureMessage: "checking...", ensureTargetRowKey: null });
  try {
    await get().refreshRuntime();
    const reply = listOf(await bridge().listInstalledFfmpegVersions());
    set((s) => ({ installedVersions: mergeInstalled(reply, s.installedVersions, s.downloadProgress) }));
    if (reply.length > 0) {
      if (reply.some((version) => version.isActive)) {
        await Promise.all([get().loadRemote(), get().refreshActive()]);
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
    set({ ensureStage: "error", ensureMessage: `FFmpeg failed: ${failureMessage(error)}` });
  }
}
