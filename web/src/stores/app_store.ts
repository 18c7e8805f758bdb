import { create } from "zustand";
import { persist } from "zustand/middleware";
import { BackendBridge } from "@/bridge";
import { readOver, type StoredField } from "@/bridge/envelopes";

import { persistedStorage } from "./persistedStorage";

export interface AppStoreState {
  pinnedPaths: string[];
  recentPaths: string[];
  usageCounts: Record<string, number>;
  unreadFinishedCount: number;
}

export interface AppStoreActions {
  pinQuickAccess(path?: string | null): void;
  unpinQuickAccess(path?: string | null): void;
  togglePinQuickAccess(path?: string | null): void;
  recordRecentQuickAccess(path?: string | null): void;
  getSortedUsage(): { path: string; count: number }[];
  incrementUnreadFinishedCount(): void;
  resetUnreadFinishedCount(): void;
  // Packs the program's logs into one archive and gives its full path.
  exportLogsArchive(): Promise<string>;
}

export type AppStore = AppStoreState & AppStoreActions;

export const APP_STORE_KEY = "app_store";
const MAX_RECENT = 10;

export const appStoreDefaults: AppStoreState = {
  pinnedPaths: [],
  recentPaths: [],
  usageCounts: {},
  unreadFinishedCount: 0,
};

const storedTable: { [K in keyof AppStoreState]: StoredField } = {
  pinnedPaths: { kind: "textList" },
  recentPaths: { kind: "textList" },
  usageCounts: { kind: "counts" },
  unreadFinishedCount: { kind: "count" },
};

// Each stored field replaces its default only in the shape the store keeps.
export const mergeStored = (stored: unknown, current: AppStore): AppStore => readOver(stored, storedTable, current);

export const useAppStore = create<AppStore>()(
  persist(
    (set, get) => ({
      ...appStoreDefaults,
      pinQuickAccess: (path) => {
        if (!path) return;
        set((s) => ({ pinnedPaths: [...s.pinnedPaths.filter((p) => p !== path), path] }));
      },
      unpinQuickAccess: (path) => {
        if (!path) return;
        set((s) => ({ pinnedPaths: s.pinnedPaths.filter((p) => p !== path) }));
      },
      togglePinQuickAccess: (path) => {
        if (!path) return;
        if (get().pinnedPaths.includes(path)) get().unpinQuickAccess(path);
        else get().pinQuickAccess(path);
      },
      recordRecentQuickAccess: (path) => {
        if (!path) return;
        set((s) => ({
          recentPaths: [path, ...s.recentPaths.filter((p) => p !== path)].slice(0, MAX_RECENT),
          usageCounts: { ...s.usageCounts, [path]: (s.usageCounts[path] ?? 0) + 1 },
        }));
      },
      // Object keys keep insertion order and the sort is stable, so ties stay in the
      // order their paths were first counted.
      getSortedUsage: () =>
        Object.entries(get().usageCounts)
          .map(([path, count]) => ({ path, count }))
          .sort((a, b) => b.count - a.count),
      incrementUnreadFinishedCount: () => set((s) => ({ unreadFinishedCount: s.unreadFinishedCount + 1 })),
      resetUnreadFinishedCount: () => set({ unreadFinishedCount: 0 }),
      exportLogsArchive: () => BackendBridge.getInstance().exportLogsArchive(),
    }),
    {
      name: APP_STORE_KEY,
      version: 0,
      storage: persistedStorage<AppStoreState>({ label: "Quick access" }),
      partialize: (s): AppStoreState => ({
        pinnedPaths: s.pinnedPaths,
        recentPaths: s.recentPaths,
        usageCounts: s.usageCounts,
        unreadFinishedCount: s.unreadFinishedCount,
      }),
      merge: (stored, current) => mergeStored(stored, current),
    },
  ),
);
