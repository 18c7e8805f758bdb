import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "@/test/fakeShell";
import {
  defaultHomeCommand,
  makeHistoryEntry,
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
