import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { i18n as I18n } from "i18next";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { FfmpegVersion } from "@/bridge/types";
import { deferred } from "@/test/deferred";
import { FakeShell } from "@/test/fakeShell";
import { ffmpegVersion } from "@/test/ffmpegFixtures";
import { removeFakeShell, renderWithI18n } from "@/test/harness";
import { toasts } from "@/test/recordedToasts";
import { createPageI18n } from "@/test/shellI18n";
import { ffmpegStoreDefaults, useFfmpegStore } from "@/stores/ffmpeg_store";
import type { SourceMessage } from "@/stores/ffmpeg_types";
import en from "../../../public/locales/en/ffmpeg.json";
import zh from "../../../public/locales/zh/ffmpeg.json";
import VersionManagerPage from "./VersionManagerPage";

vi.mock("sonner", () => import("@/test/recordedToasts"));

let i18n: I18n;
let shell: FakeShell;

beforeAll(async () => {
  i18n = await createPageI18n("ffmpeg", { en, zh });
});

const system = ffmpegVersion({
  rowKey: "__system_ffmpeg__",
  source: "System",
  version: "5.1.6",
  localPath: "/usr/bin/ffmpeg",
  downloadState: "downloaded",
  installed: true,
  isActive: true,
});
const catalogue = [ffmpegVersion({ rowKey: "linux-8.0", version: "8.0" }), ffmpegVersion({ rowKey: "linux-7.1", version: "7.1" })];
let installed: FfmpegVersion[];

beforeEach(() => {
  window.localStorage.clear();
  toasts.length = 0;
  installed = [];
  useFfmpegStore.setState(ffmpegStoreDefaults);
  shell = FakeShell.install()
    .handle("list_installed_ffmpeg_versions", () => installed)
    .handle("list_ffmpeg_versions", () => ({ list: catalogue, total: 2, hasMore: false, nextOffset: null }))
    .handle("get_current_ffmpeg_version", () => ({ version: "5.1.6", displayVersion: "5.1.6", executablePath: null }));
});

afterEach(async () => {
  removeFakeShell();
  await i18n.changeLanguage("en");
});

function renderPage() {
  renderWithI18n(i18n, <VersionManagerPage />);
}

const remoteRow = (key: string) => document.querySelector(`[data-slot="remote-version"][data-row-key="${key}"]`) as HTMLElement;
const installedLine = (key: string) =>
  document.querySelector(`[data-slot="installed-version"][data-row-key="${key}"]`) as HTMLElement | null;

async function loaded() {
  await waitFor(() => expect(screen.getByText("Loaded 2 records.")).toBeInTheDocument());
}

describe("the version manager", () => {
  it("shows stored rows whose fields have other types, a numeric version as written", async () => {
    const hangs = () => new Promise(() => undefined);
    shell.handle("list_installed_ffmpeg_versions", hangs).handle("list_ffmpeg_versions", hangs);
    const row = { rowKey: "old", version: 7.1, source: { x: 1 }, os: 3, arch: ["x86_64"], localPath: 9, isActive: "yes" };
    window.localStorage.setItem(
      "ffmpeg_store",
      JSON.stringify({
        state: { installedVersions: [row, { version: "no key" }], remoteVersions: [{ ...row, releaseDate: 20260313 }] },
        version: 0,
      }),
    );
    await useFfmpegStore.persist.rehydrate();
    renderPage();
    await waitFor(() => expect(installedLine("old")).not.toBeNull());
    expect(installedLine("old")!.textContent).toContain("7.1");
    expect(remoteRow("old").textContent).toContain("7.1");
    expect(remoteRow("old").textContent).toContain("20260313");
  });

  it("lists the catalogue, and nothing installed", async () => {
    renderPage();
    await loaded();
    expect(screen.getByText("No installed FFmpeg versions.")).toBeInTheDocument();
    const row = within(remoteRow("linux-8.0"));
    expect(row.getByText("veltro")).toBeInTheDocument();
    expect(row.getByText("Not downloaded")).toBeInTheDocument();
    expect(row.getByText("x64")).toBeInTheDocument();
    expect(row.getByText("2026-03-13")).toBeInTheDocument();
    expect(row.getByRole("button", { name: "Download" })).toBeEnabled();
    // Refresh label and source line come from the locale in the page's language.
    expect(screen.getByRole("button", { name: "Refresh remote data" })).toBeEnabled();
    await act(() => i18n.changeLanguage("zh"));
    expect(await screen.findByRole("button", { name: "刷新远程数据" })).toBeInTheDocument();
    // init runs again with the new language.
    await waitFor(() => expect(shell.callsOf("list_ffmpeg_versions")).toHaveLength(2));
  });

  it("shows a stored source line only for its own keys, and a version's name isolated, without direction controls", async () => {
    // What an older or foreign build left in storage, while the catalogue is still being read.
    useFfmpegStore.setState({ sourceMessage: { key: "page.title" } as unknown as SourceMessage });
    shell.handle("list_ffmpeg_versions", () => new Promise(() => {}));
    installed = [ffmpegVersion({ rowKey: "linux-9.0", version: "9.0\u202E-evil", downloadState: "downloaded", installed: true })];
    renderPage();
    await waitFor(() => expect(installedLine("linux-9.0")).not.toBeNull());
    expect(document.querySelector('[data-slot="source-message"]')!.textContent).toBe("");
    const label = installedLine("linux-9.0")!.querySelector('[data-slot="installed-label"]')!;
    expect(label).toHaveTextContent("9.0-evil (Linux / x64)");
    expect(label.querySelector("bdi")).toHaveTextContent(/^9\.0-evil$/);
  });

  it("asks before downloading an installed build again", async () => {
    installed = [system, ffmpegVersion({ rowKey: "linux-7.1", version: "7.1", downloadState: "downloaded", installed: true })];
    shell.handle("download_ffmpeg_version", () => "/data/ffmpeg/7.1/ffmpeg");
    renderPage();
    await loaded();
    const button = within(remoteRow("linux-7.1")).getByRole("button", { name: "Downloaded" });
    await userEvent.click(button);
    const dialog = await screen.findByRole("dialog");
    expect(dialog).toHaveTextContent("Version 7.1 is already downloaded. Redownload and overwrite local files?");
    await userEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(shell.callsOf("download_ffmpeg_version")).toEqual([]);

    await userEvent.click(button);
    await userEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "Overwrite download" }));
    await waitFor(() => expect(shell.callsOf("download_ffmpeg_version")).toEqual([{ rowKey: "linux-7.1" }]));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });

  it("shows a running download's progress with a cancel button in both lists", async () => {
    const download = deferred<string>();
    shell
      .handle("download_ffmpeg_version", () => download.promise)
      .handle("cancel_ffmpeg_download", () => {
        download.reject("download canceled");
        return null;
      });
    renderPage();
    await loaded();
    await userEvent.click(within(remoteRow("linux-8.0")).getByRole("button", { name: "Download" }));
    await waitFor(() => expect(shell.listenerCount("ffmpeg-download-progress")).toBe(1));
    act(() => shell.fire("ffmpeg-download-progress", { rowKey: "linux-8.0", percent: 41.6 }));

    const line = within(installedLine("linux-8.0")!);
    expect(installedLine("linux-8.0")!.querySelector('[data-slot="installed-label"]')).toHaveTextContent("8.0 (Linux / x64)");
    expect(line.getByText("Downloading")).toBeInTheDocument();
    expect(line.getByText("42%")).toBeInTheDocument();
    expect(line.queryByRole("button", { name: "Activate" })).toBeNull();
    expect(within(remoteRow("linux-8.0")).getByText("Downloading")).toBeInTheDocument();

    await userEvent.click(within(remoteRow("linux-8.0")).getByRole("button", { name: "Cancel download" }));
    await waitFor(() => expect(installedLine("linux-8.0")).toBeNull());
    expect(shell.callsOf("cancel_ffmpeg_download")).toEqual([{ rowKey: "linux-8.0" }]);
    // A cancellation is no failure.
    expect(toasts).toEqual([]);
  });

  it("shows a download left running before a restart at 0% with a cancel button", async () => {
    installed = [ffmpegVersion({ rowKey: "linux-8.0", downloadState: "downloading" })];
    const cancel = deferred<null>();
    shell.handle("cancel_ffmpeg_download", () => cancel.promise);
    renderPage();
    await loaded();
    const line = within(installedLine("linux-8.0")!);
    expect(line.getByText("0%")).toBeInTheDocument();
    expect(line.getByRole("progressbar")).toBeInTheDocument();
    // Nothing of this page runs it, so the catalogue offers the download.
    expect(within(remoteRow("linux-8.0")).getByRole("button", { name: "Download" })).toBeInTheDocument();
    await userEvent.click(line.getByRole("button", { name: "Cancel download" }));
    expect(await line.findByRole("button", { name: "Canceling..." })).toBeDisabled();
    installed = [];
    cancel.resolve(null);
    await waitFor(() => expect(installedLine("linux-8.0")).toBeNull());
    expect(screen.getByText("No installed FFmpeg versions.")).toBeInTheDocument();
  });

  it.each([
    ["a 7z extraction failure", "7z extraction failed: Unrecognized archive format. try a zip/tar.xz source", en.toast.download_extract_failed_7z],
    // The native words alone: the store's own English wrapping stays in the log.
    ["any other failure", "http status 404", "http status 404"],
  ])("toasts %s", async (_name, failure, text) => {
    shell.handle("download_ffmpeg_version", () => Promise.reject(failure));
    renderPage();
    await loaded();
    await userEvent.click(within(remoteRow("linux-8.0")).getByRole("button", { name: "Download" }));
    await waitFor(() => expect(toasts).toEqual([`error:${text}`]));
    expect(shell.callsOf("update_ffmpeg_download_state")).toEqual([{ rowKey: "linux-8.0", state: "failed" }]);
  });

  it("refreshes the catalogue and says what came of it", async () => {
    const refresh = deferred();
    shell.handle("refresh_ffmpeg_versions", () => refresh.promise);
    renderPage();
    await loaded();
    await userEvent.click(screen.getByRole("button", { name: "Refresh remote data" }));
    expect(await screen.findByRole("button", { name: "Loading..." })).toBeDisabled();
    refresh.resolve({ os: "linux", source: "builtin", fetched: 24, updated: 24, message: "" });
    await waitFor(() => expect(toasts).toEqual(["success:Remote versions refreshed: 24 entries, 24 updated, source builtin"]));
    expect(screen.getByRole("button", { name: "Refresh remote data" })).toBeEnabled();

    await act(() => i18n.changeLanguage("zh"));
    shell.handle("refresh_ffmpeg_versions", () => Promise.reject("catalogue unreachable"));
    await userEvent.click(await screen.findByRole("button", { name: "刷新远程数据" }));
    await waitFor(() => expect(toasts.at(-1)).toBe("error:catalogue unreachable"));
  });

  it("activates and deletes installed builds, with the system entry kept", async () => {
    const built = ffmpegVersion({ rowKey: "linux-7.1", version: "7.1", downloadState: "downloaded", installed: true });
    installed = [system, built];
    shell.handle("activate_ffmpeg_version", () => null).handle("delete_ffmpeg_version", () => Promise.reject("[IO] busy file"));
    renderPage();
    await waitFor(() => expect(installedLine("linux-7.1")).not.toBeNull());
    const systemLine = within(installedLine("__system_ffmpeg__")!);
    expect(systemLine.getByText("Active")).toBeInTheDocument();
    expect(systemLine.getByRole("button", { name: "In use" })).toBeDisabled();
    expect(systemLine.getByRole("button", { name: "Delete" })).toBeDisabled();

    const line = within(installedLine("linux-7.1")!);
    expect(line.getByText("Installed")).toBeInTheDocument();
    await userEvent.click(line.getByRole("button", { name: "Activate" }));
    await waitFor(() => expect(toasts).toEqual(["success:FFmpeg switched to selected version"]));
    expect(shell.callsOf("activate_ffmpeg_version")).toEqual([{ rowKey: "linux-7.1" }]);
    // The page's activation leaves the workbench's readiness state alone.
    expect(useFfmpegStore.getState().ensureStage).toBe("idle");

    await userEvent.click(line.getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(toasts.at(-1)).toBe("error:busy file"));
  });
});
