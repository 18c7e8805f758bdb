import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "@/test/fakeShell";
import {
  defaultHomeCommand,
  makeHistoryEntry,
  persistedHistory,
  persistedHistoryBudget,
  SETTINGS_STORE_KEY,
  settingsStoreDefaults,
  useSettingsStore,
} from "./settings_store";

const store = useSettingsStore;
let shell: FakeShell;

beforeEach(() => {
  shell = FakeShell.install().handle("plugin:path|resolve_directory", () => "/home/me/Downloads");
  store.setState(settingsStoreDefaults);
  window.localStorage.clear();
});

afterEach(() => {
  FakeShell.uninstall();
  vi.restoreAllMocks();
});

const entry = (text: string, start = text.length, end = start) => ({ text, selectionStart: start, selectionEnd: end });

describe("makeHistoryEntry", () => {
  it.each([
    ["missing everything", [undefined], entry("")],
    ["caret defaults to the end", ["abc"], entry("abc", 3)],
    ["end defaults to the start", ["abc", 1], entry("abc", 1)],
    ["clamped and ordered", ["abc", 9, -2], entry("abc", 0, 3)],
    ["not finite", ["abc", Number.NaN, Infinity], entry("abc", 3)],
  ])("%s", (_name, args, expected) => {
    expect(makeHistoryEntry(...(args as [unknown, unknown, unknown]))).toEqual(expected);
  });
});

describe("init", () => {
  it("starts from the default command and the Downloads folder", async () => {
    await store.getState().init();
    expect(store.getState()).toMatchObject({
      outputPath: "/home/me/Downloads",
      homeCommandText: defaultHomeCommand,
      homeCommandHistory: [entry(defaultHomeCommand)],
      homeCommandHistoryIndex: 0,
      isLoading: false,
    });
  });

  it.each([
    {
      name: "index outside the history",
      stored: { homeCommandText: "b", homeCommandHistory: [entry("a"), entry("b")], homeCommandHistoryIndex: 7 },
      history: [entry("a"), entry("b")],
      index: 1,
    },
    {
      name: "current entry differs from the command: later entries go, the command is appended",
      stored: { homeCommandText: "x", homeCommandHistory: [entry("a"), entry("b"), entry("c")], homeCommandHistoryIndex: 1 },
      history: [entry("a"), entry("b"), entry("x")],
      index: 2,
    },
    {
      name: "history not a list",
      stored: { homeCommandText: "x", homeCommandHistory: "nope", homeCommandHistoryIndex: 0 },
      history: [entry("x")],
      index: 0,
    },
    {
      name: "blank command falls back to the default",
      stored: { homeCommandText: "  ", homeCommandHistory: [], homeCommandHistoryIndex: 0 },
      history: [entry(defaultHomeCommand)],
      index: 0,
    },
  ])("repairs: $name", async ({ stored, history, index }) => {
    store.setState({ ...(stored as object), outputPath: " /out " });
    await store.getState().init();
    expect(store.getState()).toMatchObject({ outputPath: "/out", homeCommandHistory: history, homeCommandHistoryIndex: index });
  });

  it("keeps what it holds when the Downloads folder cannot be found", async () => {
    shell.handle("plugin:path|resolve_directory", () => Promise.reject("no such folder"));
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    store.setState({ homeCommandText: "  " });
    await store.getState().init();
    expect(error).toHaveBeenCalledWith("Failed to load settings:", "no such folder");
    expect(store.getState()).toMatchObject({ isLoading: false, homeCommandText: "  ", outputPath: "" });
  });
});

describe("undo history", () => {
  it("keeps the last 300 typed changes", () => {
    for (let i = 1; i <= 301; i++) store.getState().setHomeCommandTextFromInput(`cmd ${i}`);
    const s = store.getState();
    expect(s.homeCommandHistory).toHaveLength(300);
    expect(s.homeCommandHistory[0].text).toBe("cmd 2");
    expect(s.homeCommandHistoryIndex).toBe(299);
  });

  it("undoes typed steps only, and a new edit drops the redo steps", () => {
    const s = () => store.getState();
    s().setHomeCommandTextFromInput("ffmpeg -i a", 5, 5);
    s().setHomeCommandTextFromInput("ffmpeg -i a.mp4");
    s().setHomeCommandTextFromInput("ffmpeg -i a.mp4");
    expect(s().homeCommandHistory).toHaveLength(3);

    // A rewrite by the page replaces the text without a step of its own.
    s().setHomeCommandText("ffmpeg -i /in/a.mp4 /o/out.mp4");
    expect(s().undoHomeCommandText()).toEqual(entry("ffmpeg -i a", 5));
    expect(s().homeCommandText).toBe("ffmpeg -i a");
    expect(s().redoHomeCommandText()).toEqual(entry("ffmpeg -i a.mp4"));
    expect(s().redoHomeCommandText()).toBeUndefined();

    s().undoHomeCommandText();
    s().setHomeCommandTextFromInput("other");
    expect(s().redoHomeCommandText()).toBeUndefined();
    expect(s().homeCommandHistory.map((e) => e.text)).toEqual([defaultHomeCommand, "ffmpeg -i a", "other"]);
    s().undoHomeCommandText();
    s().undoHomeCommandText();
    expect(s().undoHomeCommandText()).toBeUndefined();
    expect(s().homeCommandText).toBe(defaultHomeCommand);
  });

  it("records the selection in the current entry", () => {
    store.getState().setHomeCommandText("abc");
    store.getState().setHomeCommandSelection(2, undefined);
    expect(store.getState().homeCommandHistory).toEqual([entry("abc", 2)]);
    const stored = JSON.parse(window.localStorage.getItem(SETTINGS_STORE_KEY) ?? "null");
    expect(stored).toEqual({
      state: { outputPath: "", homeCommandText: "abc", homeCommandHistory: [entry("abc", 2)], homeCommandHistoryIndex: 0 },
      version: 0,
    });
  });
});

describe("what is kept across restarts", () => {
  const sized = (...lengths: number[]) => lengths.map((n, i) => entry(String(i).padEnd(n, "x")));

  it.each([
    { name: "everything that fits", lengths: [3, 3, 3], index: 1, budget: 9, kept: [0, 1, 2], at: 1 },
    { name: "earlier steps before later ones", lengths: [5, 5, 5, 5], index: 2, budget: 12, kept: [1, 2], at: 1 },
    { name: "a run broken by a large step", lengths: [1, 50, 1, 1], index: 2, budget: 10, kept: [2, 3], at: 0 },
    { name: "nothing when the current step alone is too large", lengths: [1, 20, 1], index: 1, budget: 10, kept: [], at: 0 },
    { name: "nothing for an index outside the history", lengths: [1], index: 4, budget: 10, kept: [], at: 0 },
  ])("undo steps: $name", ({ lengths, index, budget, kept, at }) => {
    const history = sized(...lengths);
    expect(persistedHistory(history, index, budget)).toEqual({ history: kept.map((i) => history[i]), index: at });
  });

  // Local storage that refuses a write once everything it would hold passes limit characters.
  function quota(limit: number) {
    const write = Storage.prototype.setItem;
    return vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, key: string, value: string) {
      let held = key.length + value.length;
      for (let i = 0; i < this.length; i++) {
        const other = this.key(i)!;
        if (other !== key) held += other.length + (this.getItem(other) ?? "").length;
      }
      if (held > limit) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
      write.call(this, key, value);
    });
  }
  const stored = () => JSON.parse(window.localStorage.getItem(SETTINGS_STORE_KEY) ?? "null").state as Record<string, unknown>;
  // A new start: a fresh store that reads what the last one left.
  async function restart() {
    const left = window.localStorage.getItem(SETTINGS_STORE_KEY)!;
    store.setState(settingsStoreDefaults);
    window.localStorage.setItem(SETTINGS_STORE_KEY, left);
    await store.persist.rehydrate();
    await store.getState().init();
  }

  it("every edit after a paste far larger than the budget is stored and survives a restart", async () => {
    quota(3 * persistedHistoryBudget);
    const paste = "p".repeat(2 * persistedHistoryBudget);
    store.getState().setHomeCommandTextFromInput(paste);
    let text = paste;
    for (const key of "-y out.mp4") {
      text += key;
      store.getState().setHomeCommandTextFromInput(text);
      expect(stored()).toMatchObject({ homeCommandText: text, homeCommandHistory: [], homeCommandHistoryIndex: 0 });
    }
    // Undo still works in this session.
    expect(store.getState().undoHomeCommandText()?.text).toBe(text.slice(0, -1));

    await restart();
    expect(store.getState().homeCommandText).toBe(text.slice(0, -1));
    expect(store.getState().homeCommandHistory).toEqual([entry(text.slice(0, -1))]);
  });

  it("stores only the undo steps the budget holds, nearest first", () => {
    const step = (i: number) => String(i).padEnd(persistedHistoryBudget / 4, "x");
    for (let i = 0; i < 6; i++) store.getState().setHomeCommandTextFromInput(step(i));
    expect(store.getState().homeCommandHistory).toHaveLength(7);
    expect(stored()).toMatchObject({
      homeCommandText: step(5),
      homeCommandHistory: [2, 3, 4, 5].map((i) => entry(step(i))),
      homeCommandHistoryIndex: 3,
    });
  });

  it("a write that does not fit with the undo steps keeps the command alone, and says so once a run", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const step = (i: number) => String(i).padEnd(persistedHistoryBudget / 8, "x");
    // Fits whole before the quota is set: the storage starts this run without a warning given.
    store.getState().setHomeCommandTextFromInput(step(0));
    const limit = quota(persistedHistoryBudget);
    for (let i = 1; i < 12; i++) expect(() => store.getState().setHomeCommandTextFromInput(step(i))).not.toThrow();
    expect(stored()).toMatchObject({ homeCommandText: step(11), homeCommandHistory: [], homeCommandHistoryIndex: 0 });
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn.mock.calls[0]).toEqual(["Settings kept without their undo history:", expect.objectContaining({ name: "QuotaExceededError" })]);

    await restart();
    expect(store.getState().homeCommandText).toBe(step(11));

    // A write that goes through ends the run; the next refusal is told again.
    limit.mockRestore();
    store.getState().setHomeCommandTextFromInput("short");
    quota(persistedHistoryBudget);
    for (let i = 0; i < 12; i++) store.getState().setHomeCommandTextFromInput(step(i));
    expect(warn).toHaveBeenCalledTimes(2);
  });
});
