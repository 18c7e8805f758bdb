// The workbench's command, its undo history and the output folder, kept across restarts.
import { create } from "zustand";
import { persist } from "zustand/middleware";
import { isRecord, readList, readRecord, type RecordTable } from "@/bridge/records";
import { downloadDir } from "@/platform/path";
import { persistedStorage } from "./persistedStorage";

export const SETTINGS_STORE_KEY = "settings_store";
export const defaultHomeCommand = "ffmpeg -i input.mp4 -vn -c:a libmp3lame -q:a 2 output.mp3";
export const homeCommandHistoryLimit = 300;

export interface CommandHistoryEntry {
  text: string;
  selectionStart: number;
  selectionEnd: number;
}

export function makeHistoryEntry(text?: unknown, selectionStart?: unknown, selectionEnd?: unknown): CommandHistoryEntry {
  const value = typeof text === "string" ? text : "";
  const clamp = (n: number) => Math.min(Math.max(n, 0), value.length);
  const start = clamp(typeof selectionStart === "number" && Number.isFinite(selectionStart) ? selectionStart : value.length);
  const end = clamp(typeof selectionEnd === "number" && Number.isFinite(selectionEnd) ? selectionEnd : start);
  return { text: value, selectionStart: Math.min(start, end), selectionEnd: Math.max(start, end) };
}

export interface SettingsPersistedState {
  outputPath: string;
  homeCommandText: string;
  homeCommandHistory: CommandHistoryEntry[];
  homeCommandHistoryIndex: number;
}

export interface SettingsStoreState extends SettingsPersistedState {
  isLoading: boolean;
}

export interface SettingsStoreActions {
  init(): Promise<void>;
  setOutputPath(path: string): void;
  setHomeCommandText(text: string): void;
  setHomeCommandSelection(start?: number | null, end?: number | null): void;
  setHomeCommandTextFromInput(text: string, start?: number | null, end?: number | null): void;
  undoHomeCommandText(): CommandHistoryEntry | undefined;
  redoHomeCommandText(): CommandHistoryEntry | undefined;
}

export type SettingsStore = SettingsStoreState & SettingsStoreActions;

export const settingsStoreDefaults: SettingsStoreState = {
  outputPath: "",
  homeCommandText: defaultHomeCommand,
  homeCommandHistory: [makeHistoryEntry(defaultHomeCommand)],
  homeCommandHistoryIndex: 0,
  isLoading: true,
};

const keepLast = (history: CommandHistoryEntry[]) => history.slice(-homeCommandHistoryLimit);

// Characters of undo text written to local storage beside the command itself. The whole
// history went there on every key: after a large paste each step was another copy of it, the
// quota ran out, and the stored command stopped following the text.
export const persistedHistoryBudget = 256 * 1024;

// The run of undo steps around the current one that fits the budget, nearest first (earlier
// steps before later ones); none when the current step alone is too large, since the command
// is stored on its own anyway.
export function persistedHistory(
  history: CommandHistoryEntry[],
  index: number,
  budget = persistedHistoryBudget,
): { history: CommandHistoryEntry[]; index: number } {
  // Before init repairs it, the state is whatever storage held.
  if (!Array.isArray(history) || !history[index]) return { history: [], index: 0 };
  const size = (i: number) => (typeof history[i]?.text === "string" ? history[i].text.length : 0);
  if (size(index) > budget) return { history: [], index: 0 };
  let used = size(index);
  let first = index;
  let last = index;
  while (first > 0 && used + size(first - 1) <= budget) used += size(--first);
  while (last < history.length - 1 && used + size(last + 1) <= budget) used += size(++last);
  return { history: history.slice(first, last + 1), index: index - first };
}

const storedSettingsTable: RecordTable<Omit<SettingsPersistedState, "homeCommandHistory">> = {
  outputPath: { kind: "exactText", fallback: settingsStoreDefaults.outputPath },
  homeCommandText: { kind: "exactText", fallback: settingsStoreDefaults.homeCommandText },
  homeCommandHistoryIndex: { kind: "number", fallback: -1 },
};

const storedEntryTable: RecordTable<{ text: string; selectionStart: number | null; selectionEnd: number | null }> = {
  text: { kind: "exactText", key: true },
  selectionStart: { kind: "optionalNumber" },
  selectionEnd: { kind: "optionalNumber" },
};

// The stored state read field by field before the first render: a field of another type (an
// older page, a hand-edited store) keeps its default, so no page meets it (a stored
// outputPath: 7 stopped the router at every start).
export function mergeStoredSettings(stored: unknown, current: SettingsStore): SettingsStore {
  if (!isRecord(stored)) return current;
  const fields = readRecord(stored, storedSettingsTable) ?? settingsStoreDefaults;
  const history = Array.isArray(stored.homeCommandHistory)
    ? readList(stored.homeCommandHistory, storedEntryTable).map((e) => makeHistoryEntry(e.text, e.selectionStart, e.selectionEnd))
    : current.homeCommandHistory;
  const index = fields.homeCommandHistoryIndex;
  return {
    ...current,
    outputPath: fields.outputPath,
    homeCommandText: fields.homeCommandText,
    homeCommandHistory: history,
    homeCommandHistoryIndex: Number.isInteger(index) && index >= 0 && index < history.length ? index : Math.max(0, history.length - 1),
  };
}

// When the full state does not fit, the command is written without its undo steps, so a
// restart still shows what was typed last.
const settingsStorage = persistedStorage<SettingsPersistedState>({
  label: "Settings",
  smaller: { state: (state) => ({ ...state, homeCommandHistory: [], homeCommandHistoryIndex: 0 }), without: "their undo history" },
});

export const useSettingsStore = create<SettingsStore>()(
  persist(
    (set, get) => ({
      ...settingsStoreDefaults,

      init: async () => {
        try {
          const storedFolder = typeof get().outputPath === "string" ? get().outputPath.trim() : "";
          const outputPath = storedFolder || (await downloadDir());
          // Read after the wait: a command put in meanwhile (from the address) is kept.
          const s = get();
          const command =
            typeof s.homeCommandText === "string" && s.homeCommandText.trim() !== "" ? s.homeCommandText : defaultHomeCommand;
          let history =
            Array.isArray(s.homeCommandHistory) && s.homeCommandHistory.length > 0
              ? s.homeCommandHistory.map((entry) => makeHistoryEntry(entry?.text, entry?.selectionStart, entry?.selectionEnd))
              : [makeHistoryEntry(command)];
          const stored = s.homeCommandHistoryIndex;
          let index = Number.isInteger(stored) && stored >= 0 && stored < history.length ? stored : history.length - 1;
          if (history[index].text !== command) {
            history = keepLast([...history.slice(0, index + 1), makeHistoryEntry(command)]);
            index = history.length - 1;
          }
          set({ outputPath, homeCommandText: command, homeCommandHistory: history, homeCommandHistoryIndex: index, isLoading: false });
        } catch (error) {
          console.error("Failed to load settings:", error);
          set({ isLoading: false });
        }
      },

      setOutputPath: (path) => set({ outputPath: path }),

      setHomeCommandText: (text) => set({ homeCommandText: text }),

      setHomeCommandSelection: (start, end) => {
        const s = get();
        if (s.homeCommandHistory.length === 0) return;
        const from = start ?? 0;
        const entry = makeHistoryEntry(s.homeCommandText, from, end ?? from);
        const current = s.homeCommandHistory[s.homeCommandHistoryIndex];
        if (
          current &&
          current.text === entry.text &&
          current.selectionStart === entry.selectionStart &&
          current.selectionEnd === entry.selectionEnd
        )
          return;
        const history = [...s.homeCommandHistory];
        history[s.homeCommandHistoryIndex] = entry;
        set({ homeCommandHistory: history });
      },

      setHomeCommandTextFromInput: (text, start, end) => {
        const s = get();
        if (text === s.homeCommandText) return;
        const from = start ?? text.length;
        const history = keepLast([
          ...s.homeCommandHistory.slice(0, s.homeCommandHistoryIndex + 1),
          makeHistoryEntry(text, from, end ?? from),
        ]);
        set({ homeCommandText: text, homeCommandHistory: history, homeCommandHistoryIndex: history.length - 1 });
      },

      undoHomeCommandText: () => {
        const s = get();
        if (s.homeCommandHistoryIndex <= 0) return undefined;
        const index = s.homeCommandHistoryIndex - 1;
        const entry = s.homeCommandHistory[index];
        set({ homeCommandHistoryIndex: index, homeCommandText: entry.text });
        return entry;
      },

      redoHomeCommandText: () => {
        const s = get();
        if (s.homeCommandHistoryIndex >= s.homeCommandHistory.length - 1) return undefined;
        const index = s.homeCommandHistoryIndex + 1;
        const entry = s.homeCommandHistory[index];
        set({ homeCommandHistoryIndex: index, homeCommandText: entry.text });
        return entry;
      },
    }),
    {
      name: SETTINGS_STORE_KEY,
      version: 0,
      storage: settingsStorage,
      partialize: (s): SettingsPersistedState => {
        const kept = persistedHistory(s.homeCommandHistory, s.homeCommandHistoryIndex);
        return {
          outputPath: s.outputPath,
          homeCommandText: s.homeCommandText,
          homeCommandHistory: kept.history,
          homeCommandHistoryIndex: kept.index,
        };
      },
      merge: (stored, current) => mergeStoredSettings(stored, current),
    },
  ),
);
