import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { readSingleInstance } from "./records";
import * as pageRecords from "./pageRecords";
import * as records from "./records";
import { readServerEnvelope } from "./envelopes";
import { startupNoticeTable } from "@/bootstrap/startupNotices";
import { toFavoriteItem } from "@/stores/favoriteSyncStore";
import { mergeStored as mergeStoredQuickAccess, appStoreDefaults, useAppStore } from "@/stores/app_store";
import { mergeStored as mergeStoredFfmpeg } from "@/stores/ffmpeg_mappers";
import { ffmpegStoreDefaults, useFfmpegStore } from "@/stores/ffmpeg_store";
import { mergeStoredSettings, settingsStoreDefaults, useSettingsStore } from "@/stores/settings_store";
import { persistedStorage } from "@/stores/persistedStorage";

type Table = Record<string, { kind: string; known?: readonly string[] }>;

// Whether a value holds the type its field declares.
function holds(value: unknown, kind: string, known?: readonly string[]): boolean {
  const text = typeof value === "string" && (known === undefined || known.includes(value));
  const finite = typeof value === "number" && Number.isFinite(value);
  switch (kind) {
    case "text":
    case "exactText":
      return text;
    case "optionalText":
      return value === null || text;
    case "number":
      return finite;
    case "optionalNumber":
      return value === null || finite;
    case "integer":
      return Number.isSafeInteger(value);
    case "optionalInteger":
      return value === null || Number.isSafeInteger(value);
    case "boolean":
    case "truthy":
      return typeof value === "boolean";
  }
  return false;
}

function conforms(record: unknown, table: Table): void {
  expect(record).toBeTypeOf("object");
  for (const [name, field] of Object.entries(table)) {
    const value = (record as Record<string, unknown>)[name];
    if (!holds(value, field.kind, field.known)) expect.fail(`${name}: ${JSON.stringify(value)} is no ${field.kind}`);
  }
}

const tables: [string, Table][] = [
  ["build", pageRecords.ffmpegVersionTable],
  ["model", pageRecords.ffmpegModelTable],
  ["favourite", pageRecords.favoriteCommandTable],
  ["remote favourite", pageRecords.remoteFavoriteTable],
  ["task history row", pageRecords.taskHistoryTable],
  ["my file", pageRecords.myFileTable],
  ["release", pageRecords.releaseInfoTable],
  ["task event", pageRecords.taskEventTable],
  ["task log line", pageRecords.taskLogTable],
  ["build progress", pageRecords.ffmpegProgressTable],
  ["model progress", pageRecords.modelProgressTable],
  ["update guard", records.guardTable],
  ["token reply", records.tokenTable],
  ["catalogue refresh", pageRecords.ffmpegRefreshResultTable],
  ["start-up notice", startupNoticeTable],
];

// Any JSON, and records with the right keys holding any JSON: the wrong types where they hurt.
const withKeys = (keys: string[]) => fc.record(Object.fromEntries(keys.map((key) => [key, fc.jsonValue()])), { requiredKeys: [] });
const outside = (keys: string[]) => fc.oneof(fc.jsonValue(), withKeys(keys), fc.array(fc.oneof(withKeys(keys), fc.jsonValue()), { maxLength: 4 }));

describe("every reader under arbitrary JSON", () => {
  it.each(tables)("a %s reads whole, each field of its type, or not at all", (_name, table) => {
    fc.assert(
      fc.property(outside(Object.keys(table)), (raw) => {
        const read = records.readRecord(raw, table as records.RecordTable<Record<string, unknown>>);
        if (read !== null) conforms(read, table);
        for (const row of records.readList(raw, table as records.RecordTable<Record<string, unknown>>)) conforms(row, table);
      }),
      { numRuns: 300 },
    );
  });

  it("the readers that are no table: a catalogue page, the running build, a later start, texts", () => {
    fc.assert(
      fc.property(outside(["list", "total", "hasMore", "nextOffset", "version", "displayVersion", "executablePath", "args", "cwd"]), (raw) => {
        const page = pageRecords.readFfmpegVersionPage(raw);
        expect([typeof page.total, typeof page.hasMore, typeof page.nextOffset]).toEqual(["number", "boolean", "number"]);
        for (const row of page.list) conforms(row, pageRecords.ffmpegVersionTable);
        const current = records.readCurrentVersion(raw);
        expect(current.version).toBeTypeOf("string");
        expect(current.displayVersion).toBeTypeOf("string");
        expect(current.version).not.toContain("[object");
        expect(current.executablePath === null || typeof current.executablePath === "string").toBe(true);
        const started = readSingleInstance(raw);
        expect(started.args.every((arg) => typeof arg === "string") && typeof started.cwd === "string").toBe(true);
        expect(records.readTextList(raw).every((entry) => typeof entry === "string")).toBe(true);
        expect(Object.values(records.readTextMap(raw)).every((entry) => typeof entry === "string")).toBe(true);
        const envelope = readServerEnvelope(raw);
        expect(envelope.code === null || Number.isFinite(envelope.code)).toBe(true);
        expect(envelope.message).toBeTypeOf("string");
        const entry = toFavoriteItem(raw, 5);
        if (entry !== null) conforms(entry, pageRecords.remoteFavoriteTable);
      }),
      { numRuns: 500 },
    );
  });
});

const settingsKeys = ["outputPath", "homeCommandText", "homeCommandHistory", "homeCommandHistoryIndex"];
const storedHistory = fc.array(fc.oneof(withKeys(["text", "selectionStart", "selectionEnd"]), fc.jsonValue()), { maxLength: 4 });
const storedSettings = fc.oneof(fc.jsonValue(), withKeys(settingsKeys), fc.record({ homeCommandHistory: storedHistory, homeCommandHistoryIndex: fc.jsonValue() }));

describe("every store's rehydration under arbitrary JSON", () => {
  it("settings", () => {
    fc.assert(
      fc.property(storedSettings, (stored) => {
        const s = mergeStoredSettings(stored, useSettingsStore.getState());
        expect([typeof s.outputPath, typeof s.homeCommandText]).toEqual(["string", "string"]);
        for (const entry of s.homeCommandHistory) {
          expect(entry.text).toBeTypeOf("string");
          expect(0 <= entry.selectionStart && entry.selectionStart <= entry.selectionEnd && entry.selectionEnd <= entry.text.length).toBe(true);
        }
        expect(Number.isInteger(s.homeCommandHistoryIndex) && s.homeCommandHistoryIndex >= 0).toBe(true);
        expect(s.homeCommandHistoryIndex < Math.max(1, s.homeCommandHistory.length)).toBe(true);
      }),
    );
  });

  it("the FFmpeg store", () => {
    const keys = ["remoteVersions", "installedVersions", "sourceMessage", "runtimeVersion", "runtimeExecutablePath"];
    fc.assert(
      fc.property(fc.oneof(fc.jsonValue(), withKeys(keys)), (stored) => {
        const s = mergeStoredFfmpeg(stored, { ...useFfmpegStore.getState(), ...ffmpegStoreDefaults });
        for (const row of s.installedVersions) conforms(row, pageRecords.ffmpegVersionTable);
        for (const row of s.remoteVersions) for (const value of Object.values(row)) expect(value).toBeTypeOf("string");
        expect(s.runtimeVersion).toBeTypeOf("string");
        expect(s.runtimeExecutablePath === null || typeof s.runtimeExecutablePath === "string").toBe(true);
        if (s.sourceMessage !== null) {
          expect(["source.loading", "source.query_failed", "source.loaded_count"]).toContain(s.sourceMessage.key);
          for (const value of Object.values(s.sourceMessage.values ?? {})) expect(["string", "number"]).toContain(typeof value);
        }
      }),
    );
  });

  it("quick access", () => {
    const keys = ["pinnedPaths", "recentPaths", "usageCounts", "unreadFinishedCount"];
    fc.assert(
      fc.property(fc.oneof(fc.jsonValue(), withKeys(keys)), (stored) => {
        const s = mergeStoredQuickAccess(stored, { ...useAppStore.getState(), ...appStoreDefaults });
        expect([...s.pinnedPaths, ...s.recentPaths].every((path) => typeof path === "string")).toBe(true);
        expect(Object.values(s.usageCounts).every((n) => Number.isSafeInteger(n) && n > 0)).toBe(true);
        expect(Number.isSafeInteger(s.unreadFinishedCount)).toBe(true);
      }),
    );
  });
});

it("a stored output folder or command that is no text keeps its default", () => {
  expect(mergeStoredSettings({ outputPath: 7, homeCommandText: 7 }, useSettingsStore.getState())).toMatchObject({
    outputPath: settingsStoreDefaults.outputPath,
    homeCommandText: settingsStoreDefaults.homeCommandText,
  });
});

it("the stored envelope under arbitrary JSON: nothing stored, or a state with a numeric version or none", () => {
  const storage = persistedStorage({ label: "K" });
  fc.assert(
    fc.property(fc.oneof(fc.jsonValue(), withKeys(["state", "version"])), (raw) => {
      localStorage.setItem("k", JSON.stringify(raw));
      const read = storage.getItem("k") as { state: unknown; version?: unknown } | null;
      if (read === null) return;
      expect(Object.keys(read).every((key) => key === "state" || key === "version")).toBe(true);
      expect(read.version === undefined || Number.isFinite(read.version)).toBe(true);
    }),
  );
});
