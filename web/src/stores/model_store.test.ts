import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { FfmpegModel } from "@/bridge/types";
import { deferred } from "@/test/deferred";
import { FakeShell } from "@/test/fakeShell";
import { removeFakeShell } from "@/test/harness";
import { modelStoreDefaults, useModelStore } from "./model_store";

let shell: FakeShell;
const model = { id: "speech", name: "Speech", installed: false, downloadState: "not_downloaded" } as FfmpegModel;

beforeEach(() => {
  shell = FakeShell.install();
});

afterEach(() => {
  useModelStore.getState().reset();
  removeFakeShell();
});

describe("model store", () => {
  it("shows a download's progress and lets it go when it ends, failed or not", async () => {
    const download = deferred<string>();
    shell.handle("download_ffmpeg_model", () => download.promise);
    const run = useModelStore.getState().download("speech");
    expect(useModelStore.getState()).toMatchObject({ busyId: "speech", progress: { speech: 0 } });
    await expect.poll(() => shell.listenerCount("ffmpeg-model-download-progress")).toBe(1);
    shell.fire("ffmpeg-model-download-progress", { id: "speech", percent: 41.6 });
    shell.fire("ffmpeg-model-download-progress", { id: "other", percent: 90 });
    expect(useModelStore.getState().progress).toEqual({ speech: 42 });
    download.reject("disk full");
    await expect(run).rejects.toMatchObject({ message: "disk full" });
    expect(useModelStore.getState()).toMatchObject({ busyId: null, progress: {} });
  });

  it("keeps the list it had when a load fails", async () => {
    shell.handle("list_ffmpeg_models", () => [model]);
    await useModelStore.getState().load();
    shell.handle("list_ffmpeg_models", () => Promise.reject("database is locked"));
    await expect(useModelStore.getState().load()).rejects.toMatchObject({ message: "database is locked" });
    expect(useModelStore.getState()).toMatchObject({ models: [model], loading: false });
  });

  // A page that has gone must not leave its late answers to the next one.
  it("drops what a call started before a reset answers", async () => {
    const list = deferred<FfmpegModel[]>();
    const download = deferred<string>();
    shell.handle("list_ffmpeg_models", () => list.promise).handle("download_ffmpeg_model", () => download.promise);
    const load = useModelStore.getState().load();
    const run = useModelStore.getState().download("speech");
    useModelStore.getState().reset();
    list.resolve([model]);
    download.resolve("/models/speech.bin");
    await Promise.all([load, run]);
    expect(useModelStore.getState()).toMatchObject(modelStoreDefaults);
  });
});
