// The model manager's list and the downloads it runs. It lives as long as the page that shows
// it: the page resets it when it goes, and what a call started before then answers no longer
// lands here.
import { create } from "zustand";
import { BackendBridge } from "@/bridge";
import { readFfmpegModels } from "@/bridge/pageRecords";
import type { FfmpegModel } from "@/bridge/types";
import { wholePercent, type ProgressMap } from "@/pages/ffmpeg/modelManager";

export interface ModelStoreState {
  models: FfmpegModel[];
  loading: boolean;
  busyId: string | null;
  progress: ProgressMap;
}

export interface ModelStoreActions {
  // Failures go to the caller, which says so; the list stays as it was.
  load(): Promise<void>;
  download(id: string): Promise<void>;
  remove(id: string): Promise<void>;
  reset(): void;
}

export type ModelStore = ModelStoreState & ModelStoreActions;

export const modelStoreDefaults: ModelStoreState = { models: [], loading: true, busyId: null, progress: {} };

function withoutEntry(progress: ProgressMap, id: string): ProgressMap {
  if (!(id in progress)) return progress;
  const next = { ...progress };
  delete next[id];
  return next;
}

const bridge = () => BackendBridge.getInstance();

export const useModelStore = create<ModelStore>()((set) => {
  // Bumped by reset: a call writes only while the page that started it is still shown.
  let generation = 0;
  const writer = () => {
    const mine = generation;
    return (update: Partial<ModelStoreState> | ((state: ModelStoreState) => Partial<ModelStoreState>)) => {
      if (mine === generation) set(update);
    };
  };

  return {
    ...modelStoreDefaults,

    load: async () => {
      const write = writer();
      write({ loading: true });
      try {
        const list = await bridge().listFfmpegModels();
        // A reply that is no list shows as none, a field of another type as its fallback.
        write({ models: readFfmpegModels(list) });
      } finally {
        write({ loading: false });
      }
    },

    download: async (id) => {
      const write = writer();
      write((s) => ({ busyId: id, progress: { ...s.progress, [id]: 0 } }));
      try {
        await bridge().downloadFfmpegModel(id, (payload) =>
          write((s) => ({ progress: { ...s.progress, [id]: wholePercent(payload.percent) } })),
        );
      } finally {
        write((s) => ({ busyId: null, progress: withoutEntry(s.progress, id) }));
      }
    },

    remove: async (id) => {
      const write = writer();
      write({ busyId: id });
      try {
        await bridge().deleteFfmpegModel(id);
      } finally {
        write({ busyId: null });
      }
    },

    reset: () => {
      generation++;
      set({ ...modelStoreDefaults });
    },
  };
});
