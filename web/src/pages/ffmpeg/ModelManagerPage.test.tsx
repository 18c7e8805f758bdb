import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { i18n as I18n } from "i18next";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { FfmpegModel } from "@/bridge/types";
import { deferred } from "@/test/deferred";
import { FakeShell } from "@/test/fakeShell";
import { ffmpegModel } from "@/test/ffmpegFixtures";
import { removeFakeShell, renderWithI18n } from "@/test/harness";
import { toasts } from "@/test/recordedToasts";
import { createPageI18n } from "@/test/shellI18n";
import en from "../../../public/locales/en/ffmpeg.json";
import zh from "../../../public/locales/zh/ffmpeg.json";
import ModelManagerPage from "./ModelManagerPage";

vi.mock("sonner", () => import("@/test/recordedToasts"));

let i18n: I18n;
let shell: FakeShell;
let listed: FfmpegModel[];

beforeAll(async () => {
  i18n = await createPageI18n("ffmpeg", { en, zh });
});

const model = (fields: Partial<FfmpegModel>) => ffmpegModel({ fileSize: 303104, ...fields });

const denoiser = model({ id: "noise", name: "Denoiser", modelType: "Denoise", commandHint: "-af arnndn=m=std.rnnn" });
const speech = model({
  id: "speech",
  name: "Speech",
  installed: true,
  downloadState: "downloaded",
  localPath: "C:\\models\\speech\\speech.bin",
});

beforeEach(() => {
  toasts.length = 0;
  listed = [speech, denoiser];
  shell = FakeShell.install().handle("list_ffmpeg_models", () => listed);
});

afterEach(async () => {
  removeFakeShell();
  await i18n.changeLanguage("en");
});

function renderPage() {
  renderWithI18n(i18n, <ModelManagerPage />);
}

const card = (id: string) => {
  const element = document.querySelector(`[data-slot="model-card"][data-model-id="${id}"]`) as HTMLElement | null;
  if (!element) throw new Error(`no card for ${id}`);
  return within(element);
};
const summary = (slot: string) => document.querySelector(`[data-slot="${slot}"] [data-slot="summary-value"]`)?.textContent;

async function loaded() {
  await waitFor(() => expect(document.querySelectorAll('[data-slot="model-card"]')).toHaveLength(listed.length));
}

describe("the model manager", () => {
  it("shows the cards, the summary and the filters, and loads again in another language", async () => {
    const first = deferred<FfmpegModel[]>();
    shell.handle("list_ffmpeg_models", () => first.promise);
    renderPage();
    expect(screen.getByText("Loading models...")).toBeInTheDocument();
    first.resolve(listed);
    await loaded();
    expect([summary("summary-total"), summary("summary-downloaded"), summary("summary-filtered")]).toEqual(["2", "1", "2"]);

    const installed = card("speech");
    expect(installed.getByText("Downloaded")).toBeInTheDocument();
    expect(installed.getByText("C\\:/models/speech/speech.bin")).toBeInTheDocument();
    expect(installed.getByText("No hint")).toBeInTheDocument();
    expect(installed.getByRole("button", { name: "Redownload" })).toBeEnabled();
    expect(installed.getByRole("button", { name: "Delete" })).toBeEnabled();
    const fresh = card("noise");
    expect(fresh.getByText("Not downloaded yet")).toBeInTheDocument();
    expect(fresh.getByText("296 KB")).toBeInTheDocument();
    expect(fresh.getByText("-af arnndn=m=std.rnnn")).toBeInTheDocument();
    expect(fresh.getByRole("button", { name: "Delete" })).toBeDisabled();
    expect(fresh.getByRole("button", { name: "Copy Local Path" })).toBeDisabled();

    await userEvent.click(screen.getByRole("button", { name: "Not downloaded" }));
    await waitFor(() => expect(summary("summary-filtered")).toBe("1"));
    expect(() => card("speech")).toThrow();
    await userEvent.type(screen.getByPlaceholderText("Search by model / type / provider"), "asr");
    expect(await screen.findByText("No models match the current filters.")).toBeInTheDocument();

    await act(() => i18n.changeLanguage("zh"));
    await waitFor(() => expect(shell.callsOf("list_ffmpeg_models")).toHaveLength(2));
    expect(await screen.findByText("没有符合当前筛选条件的模型。")).toBeInTheDocument();
  });

  it("follows a download's progress, then reloads the list", async () => {
    const download = deferred<string>();
    shell.handle("download_ffmpeg_model", () => download.promise);
    renderPage();
    await loaded();
    await userEvent.click(card("noise").getByRole("button", { name: "Download" }));
    await waitFor(() => expect(shell.listenerCount("ffmpeg-model-download-progress")).toBe(1));
    expect(shell.callsOf("download_ffmpeg_model")).toEqual([{ id: "noise" }]);
    expect(card("noise").getByText("0%")).toBeInTheDocument();

    act(() => {
      shell.fire("ffmpeg-model-download-progress", { id: "speech", percent: 90, status: "downloading" });
      shell.fire("ffmpeg-model-download-progress", { id: "noise", percent: 41.6, status: "downloading" });
    });
    const running = card("noise");
    expect(running.getByText("42%")).toBeInTheDocument();
    expect(running.getByRole("progressbar")).toBeInTheDocument();
    expect(running.getByRole("button", { name: "Downloading 42%" })).toBeDisabled();
    expect(running.getByRole("button", { name: "Delete" })).toBeDisabled();
    expect(card("speech").queryByRole("progressbar")).toBeNull();

    listed = [speech, { ...denoiser, installed: true, downloadState: "downloaded", localPath: "/data/models/noise/std.rnnn" }];
    download.resolve("/data/models/noise/std.rnnn");
    await waitFor(() => expect(toasts).toEqual(["success:Model downloaded: Denoiser"]));
    await waitFor(() => expect(card("noise").getByText("/data/models/noise/std.rnnn")).toBeInTheDocument());
    expect(shell.callsOf("list_ffmpeg_models")).toHaveLength(2);
    expect(shell.listenerCount("ffmpeg-model-download-progress")).toBe(0);
    expect(card("noise").queryByRole("progressbar")).toBeNull();
  });

  it("toasts a failed download and keeps the card as it was", async () => {
    shell.handle("download_ffmpeg_model", () => Promise.reject("download failed with status 404 Not Found"));
    renderPage();
    await loaded();
    await userEvent.click(card("noise").getByRole("button", { name: "Download" }));
    await waitFor(() => expect(toasts).toEqual(["error:download failed with status 404 Not Found"]));
    expect(shell.callsOf("list_ffmpeg_models")).toHaveLength(1);
    expect(card("noise").getByText("Not downloaded")).toBeInTheDocument();
    expect(card("noise").getByRole("button", { name: "Download" })).toBeEnabled();
  });

  it("removes a model and copies a local path in FFmpeg's form", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    shell.handle("delete_ffmpeg_model", () => Promise.reject("model download in progress"));
    renderPage();
    await loaded();

    await userEvent.click(card("speech").getByRole("button", { name: "Copy Local Path" }));
    expect(writeText).toHaveBeenCalledWith("C\\:/models/speech/speech.bin");
    expect(toasts).toEqual(["success:Local path copied"]);

    await userEvent.click(card("speech").getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(toasts.at(-1)).toBe("error:model download in progress"));
    expect(card("speech").getByRole("button", { name: "Delete" })).toBeEnabled();

    shell.handle("delete_ffmpeg_model", () => null);
    listed = [{ ...speech, installed: false, downloadState: "not_downloaded", localPath: null }, denoiser];
    await userEvent.click(card("speech").getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(toasts.at(-1)).toBe("success:Model deleted: Speech"));
    await waitFor(() => expect(card("speech").getByText("Not downloaded yet")).toBeInTheDocument());
    expect(shell.callsOf("delete_ffmpeg_model")).toEqual([{ id: "speech" }, { id: "speech" }]);
  });
});
