import { shownTranslate } from "@/hooks/useShown";
import { fixedTexts } from "@/i18n/fixedTexts";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { shortenName } from "@/components/ui/ellipsis-name";
import {
  CUT_SHORT_MESSAGE,
  errorTooltip,
  fileStem,
  formatDuration,
  formatStartedAt,
  historyRequest,
  nextSorting,
  openTarget,
  outputFormat,
  parentFolder,
  statusTone,
  taskDurationSeconds,
} from "./taskHistory";

describe("the history request", () => {
  it.each([
    ["first page, default order", 0, [{ id: "created_at", desc: true }], "", { limit: 11, offset: 0, sortBy: "created_at", sortOrder: "desc" }],
    ["third page by name", 2, [{ id: "output_name", desc: false }], "clip", { limit: 11, offset: 20, keyword: "clip", sortBy: "output_name", sortOrder: "asc" }],
    ["an unknown column sorts by start time", 1, [{ id: "status", desc: true }], "", { limit: 11, offset: 10, sortBy: "created_at", sortOrder: "desc" }],
    ["no sorting at all", 0, [], "", { limit: 11, offset: 0, sortBy: "created_at", sortOrder: "asc" }],
  ])("%s", (_name, page, sorting, keyword, request) => {
    expect(historyRequest(page, sorting, keyword)).toEqual(request);
  });

  it.each([
    ["the first click on the start time (descending) sorts ascending", [{ id: "created_at", desc: true }], "created_at", false],
    ["ascending turns descending", [{ id: "created_at", desc: false }], "created_at", true],
    ["another column starts ascending", [{ id: "created_at", desc: false }], "output_name", false],
    ["and replaces the other column", [{ id: "output_name", desc: true }], "created_at", false],
  ] as const)("sorting: %s", (_name, current, column, desc) => {
    expect(nextSorting([...current], column)).toEqual([{ id: column, desc }]);
  });
});

describe("durations", () => {
  const now = 1_700_000_100_000;
  it.each([
    ["milliseconds", "finished", 1_700_000_000_000, 1_700_000_003_725, 3.725],
    ["seconds are brought to milliseconds", "error", 1_700_000_000, 1_700_003_725, 3725],
    ["one in seconds, one in milliseconds", "finished", 1_700_000_000, 1_700_000_010_000, 10],
    ["finished equals created", "finished", 1_700_000_000_000, 1_700_000_000_000, 0],
    ["finished before created", "cancelled", 1_700_000_010_000, 1_700_000_000_000, 0],
    ["no finish time", "error", 1_700_000_000_000, null, 0],
    ["not a finite number", "finished", Number.NaN, 1_700_000_000_000, 0],
    ["processing counts from the start to now", "processing", now - 65_900, null, 65],
    ["pending too, whatever its finish time", "idle", now - 2_000, now + 50_000, 2],
    ["a start in the future counts as 0", "processing", now + 5_000, null, 0],
  ])("%s", (_name, status, created_at, finished_at, seconds) => {
    expect(taskDurationSeconds({ status, created_at, finished_at }, now)).toBeCloseTo(seconds, 6);
  });

  it.each([
    [0, "0:0:0"],
    [5, "0:0:5"],
    [3725, "1:2:5"],
    [59.9, "0:0:59"],
    [90061, "25:1:1"],
  ])("%s seconds read %s", (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });
});

describe("names and folders", () => {
  it.each([
    ["plain file", "/out/clip.final.MP4", "clip.final", "mp4"],
    ["windows path", "C:\\media\\song.mp3", "song", "mp3"],
    ["no dot", "/out/README", "README", ""],
    ["leading dot only", "/out/.hidden", ".hidden", ""],
    ["empty", "", "", ""],
  ])("%s", (_name, path, stem, format) => {
    expect([fileStem(path), outputFormat(path)]).toEqual([stem, format]);
  });

  it.each([
    ["23 characters stay whole", "abcdefghijklmnopqrstuvw", "abcdefghijklmnopqrstuvw"],
    ["24 are shortened", "abcdefghijklmnopqrstuvwx", "abcdefghijklmnop...stuvwx"],
  ])("%s", (_name, name, shown) => {
    expect(shortenName(name, 16, 6)).toBe(shown);
  });

  it.each([
    ["a plain file is revealed itself", "/out/clip.mp4", "/out/clip.mp4"],
    ["a numbered sequence opens its folder", "/out/frames/frame_%04d.png", "/out/frames"],
    ["upper-case D too", "C:\\out\\img%3D.jpg", "C:\\out"],
    ["a trailing separator is ignored", "/out/seq_%2d/", "/out"],
    ["a % without digits is a name", "/out/100%d.png", "/out/100%d.png"],
    ["percent sign alone", "/out/50%.png", "/out/50%.png"],
    ["a pattern in a folder name only", "/out/%03d/clip.mp4", "/out/%03d/clip.mp4"],
    ["no folder at all", "frame_%04d.png", "frame_%04d.png"],
    ["a backslash in a whole path is in a name", "/out/a\\frame_%04d.png", "/out"],
    ["the run's folder of a command with no output file", "/out/a\\b/", "/out/a\\b/"],
  ])("%s", (_name, path, target) => {
    expect(openTarget(path)).toBe(target);
  });

  it("parent folder of a bare name is the name", () => {
    expect(parentFolder("name///")).toBe("name");
  });
});

describe("status and start time", () => {
  it.each([
    ["finished", "green"],
    ["processing", "blue"],
    ["error", "red"],
    ["cancelled", "grey"],
    ["idle", "grey"],
    ["paused", "muted"],
  ])("%s is %s", (status, tone) => {
    expect(statusTone(status)).toBe(tone);
  });

  it.each([
    ["message trimmed", "  exit status 1\n", "exit status 1"],
    ["empty", "  ", fixedTexts.history.unknownError],
    ["absent", null, fixedTexts.history.unknownError],
    ["cut short, in the reader's language", CUT_SHORT_MESSAGE, "errors.cut_short"],
    ["only that text exactly", `${CUT_SHORT_MESSAGE}!`, `${CUT_SHORT_MESSAGE}!`],
  ])("tooltip: %s", (_name, message, text) => {
    expect(errorTooltip(message, shownTranslate((key) => key))).toBe(text);
  });

  it("knows the cut-short text the native side records", () => {
    const header = readFileSync(resolve(process.cwd(), "../src/storage/task_history.hpp"), "utf8");
    expect(header.replace(/\s+/g, " ")).toContain(`= "${CUT_SHORT_MESSAGE}"`);
  });

  it("writes local time with two-digit parts", () => {
    const ms = new Date(2026, 0, 5, 7, 8, 9).getTime();
    expect(formatStartedAt(ms)).toBe("2026-01-05 07:08:09");
  });
});
