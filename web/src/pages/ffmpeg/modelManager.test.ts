import { describe, expect, it } from "vitest";
import type { FfmpegModel } from "@/bridge/types";
import { ffmpegModel } from "@/test/ffmpegFixtures";
import en from "../../../public/locales/en/ffmpeg.json";
import {
  cardButtons,
  downloadedCount,
  ffmpegPathForm,
  fileSizeText,
  filterModels,
  modelBadge,
  wholePercent,
  type StatusFilter,
} from "./modelManager";

const t = (key: string) => {
  const text = key.split(".").reduce<unknown>((node, part) => (node as Record<string, unknown>)?.[part], en);
  return typeof text === "string" ? text : `<${key}>`;
};

const models = [
  ffmpegModel({
    id: "small",
    name: "Speech Small",
    provider: "Murmurwell",
    version: "small",
    downloadState: "downloaded",
    installed: true,
  }),
  ffmpegModel({ id: "medium", name: "Speech Medium", provider: "Murmurwell", description: "More accurate TRANSCRIPTS" }),
  ffmpegModel({ id: "noise", name: "Denoiser", modelType: "Denoise", provider: "Quiet", downloadState: "failed" }),
  // Installed although its state says otherwise: it counts as downloaded.
  ffmpegModel({ id: "odd", name: "Odd", installed: true, downloadState: "not_downloaded" }),
];
const ids = (list: FfmpegModel[]) => list.map((m) => m.id);

describe("the filtered list", () => {
  it.each([
    ["all", "", {}, ["small", "medium", "noise", "odd"]],
    ["downloaded", "", {}, ["small", "odd"]],
    ["not_downloaded", "", {}, ["medium", "odd"]],
    // A download started here takes the model out of not_downloaded until it ends.
    ["not_downloaded", "", { medium: 0 }, ["odd"]],
    ["failed", "", {}, ["noise"]],
    ["all", "  MURMURWELL ", {}, ["small", "medium"]],
    ["all", "transcripts", {}, ["medium"]],
    ["all", "denoise", {}, ["noise"]],
    ["all", "small", {}, ["small"]],
    ["all", " \t ", {}, ["small", "medium", "noise", "odd"]],
    ["failed", "murmurwell", {}, []],
    ["all", "no such model", {}, []],
  ] as const)("%s with search %j and progress %j", (filter, search, progress, expected) => {
    expect(ids(filterModels(models, filter as StatusFilter, search, progress))).toEqual(expected);
  });

  it("counts installed or downloaded models", () => {
    expect(downloadedCount(models)).toBe(2);
    expect(downloadedCount([])).toBe(0);
  });
});

describe("texts of a card", () => {
  it.each([
    [303104, "296 KB"],
    [1610612736, "1.5 GB"],
    [1536, "1.5 KB"],
    [500, "500 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [Math.round(465.4 * 1024 * 1024), "465 MB"],
    [5 * 1024 ** 4, "5120 GB"],
    [0, "-"],
    [-5, "-"],
    [null, "-"],
  ])("size %s is %s", (size, text) => {
    expect(fileSizeText(size)).toBe(text);
  });

  it.each([
    ["D:\\models\\m1\\std.rnnn", "D\\:/models/m1/std.rnnn"],
    ["c:/models/x.bin", "c\\:/models/x.bin"],
    ["\\\\server\\share\\m.bin", "//server/share/m.bin"],
    ["/home/u/.local/share/ombrix/models/m/std.rnnn", "/home/u/.local/share/ombrix/models/m/std.rnnn"],
    ["models\\a:b.bin", "models/a:b.bin"],
    [null, null],
    ["", null],
  ])("local path %j is given to FFmpeg as %j", (stored, shown) => {
    expect(ffmpegPathForm(stored)).toBe(shown);
  });

  it.each([
    ["downloading wins over failed", { downloadState: "failed" }, { m: 3 }, "Downloading", "blue"],
    ["stored downloading", { downloadState: "downloading" }, {}, "Downloading", "blue"],
    ["failed wins over installed", { downloadState: "failed", installed: true }, {}, "Failed", "red"],
    ["installed", { installed: true }, {}, "Downloaded", "green"],
    ["not downloaded", {}, {}, "Not downloaded", "grey"],
  ] as const)("badge: %s", (_name, fields, progress, text, tone) => {
    const badge = modelBadge(ffmpegModel(fields), progress);
    expect([t(badge.key), badge.tone]).toEqual([text, tone]);
  });

  it.each([
    [-3, 0],
    [12.5, 13],
    [99.4, 99],
    [250, 100],
    [Number.NaN, 0],
    [Number.POSITIVE_INFINITY, 0],
    ["50", 0],
  ])("progress %s shows %s%%", (percent, shown) => {
    expect(wholePercent(percent)).toBe(shown);
  });
});

describe("the card's buttons", () => {
  it.each([
    // name, fields, busy model, progress, download label, percent, download off, delete off, copy off
    ["fresh", {}, null, {}, "Download", null, false, true, true],
    ["downloaded", { installed: true, localPath: "/m/x.bin" }, null, {}, "Redownload", null, false, false, false],
    ["installed without a path can still be deleted", { installed: true }, null, {}, "Redownload", null, false, false, true],
    ["a path without installed can be deleted", { localPath: "/m/x.bin", downloadState: "failed" }, null, {}, "Download", null, false, false, false],
    ["busy", { installed: true, localPath: "/m/x.bin" }, "m", {}, "Redownload", null, true, true, false],
    ["another model busy", { installed: true, localPath: "/m/x.bin" }, "other", {}, "Redownload", null, false, false, false],
    ["downloading here", { installed: true, localPath: "/m/x.bin" }, null, { m: 42 }, "Downloading", 42, true, true, false],
    ["stored downloading", { downloadState: "downloading", localPath: "/m/x.bin" }, null, {}, "Downloading", null, true, true, false],
  ] as const)("%s", (_name, fields, busy, progress, label, percent, downloadOff, deleteOff, copyOff) => {
    const buttons = cardButtons(ffmpegModel(fields), busy, progress);
    expect({
      label: t(buttons.downloadKey),
      percent: buttons.downloadPercent,
      downloadOff: buttons.downloadDisabled,
      spinning: buttons.downloadSpinning,
      deleteOff: buttons.deleteDisabled,
      copyOff: buttons.copyDisabled,
    }).toEqual({ label, percent, downloadOff, spinning: downloadOff, deleteOff, copyOff });
  });
});
