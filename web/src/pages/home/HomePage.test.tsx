import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { i18n as I18n } from "i18next";
import { createMemoryRouter, RouterProvider } from "react-router";
import fc from "fast-check";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { MediaTaskRequest } from "@/bridge/types";
import { FakeShell } from "@/test/fakeShell";
import { renderToStaticMarkup } from "react-dom/server";
import { lastToast, toasts } from "@/test/recordedToasts";
import { removeFakeShell, renderWithI18n } from "@/test/harness";
import { createPageI18n } from "@/test/shellI18n";
import { ffmpegStoreDefaults, useFfmpegStore } from "@/stores/ffmpeg_store";
import { defaultHomeCommand, SETTINGS_STORE_KEY, settingsStoreDefaults, useSettingsStore } from "@/stores/settings_store";
import en from "../../../public/locales/en/ffmpeg.json";
import zh from "../../../public/locales/zh/ffmpeg.json";
import { OUTSIDE_TEXT_MAX } from "@/components/ui/outside-text";
import HomePage from "./HomePage";

vi.mock("sonner", () => import("@/test/recordedToasts"));

let i18n: I18n;
let shell: FakeShell;

beforeAll(async () => {
  // jsdom lays nothing out: give the log's scroll box a size so its rows exist.
  for (const [name, size] of [["clientHeight", 440], ["clientWidth", 800], ["offsetHeight", 22]] as const)
    Object.defineProperty(HTMLElement.prototype, name, { configurable: true, get: () => size });
  Element.prototype.scrollIntoView = vi.fn();
  // Tooltips measure their trigger; jsdom has no layout to observe.
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
  i18n = await createPageI18n("ffmpeg", { en });
});

const active = {
  rowKey: "__system_ffmpeg__",
  source: "System",
  os: "linux",
  version: "5.1.6",
  publishedAt: null,
  downloadUrl: null,
  arch: null,
  localPath: "/usr/bin/ffmpeg",
  updatedAt: 1,
  downloadState: "downloaded",
  installed: true,
  isActive: true,
};

// A task event as the runner pushes it.
const taskEvent = (task_id: string, event_type: string, error_message: string | null = null) => ({
  task_id,
  task_type: "ffmpeg",
  file_type: "",
  event_type,
  progress: 5,
  output_path: null,
  output_size: null,
  error_message,
});

beforeEach(() => {
  toasts.length = 0;
  window.localStorage.clear();
  useSettingsStore.setState(settingsStoreDefaults);
  useFfmpegStore.setState(ffmpegStoreDefaults);
  shell = FakeShell.install()
    .handle("plugin:path|resolve_directory", () => "/home/me/Downloads")
    .handle("list_installed_ffmpeg_versions", () => [active])
    .handle("list_ffmpeg_versions", () => ({ list: [], total: 0, hasMore: false, nextOffset: null }))
    .handle("get_current_ffmpeg_version", () => ({ version: "5.1.6", displayVersion: "5.1.6", executablePath: "/usr/bin/ffmpeg" }))
    .handle("cli_task_submit", () => 1);
});

afterEach(() => {
  removeFakeShell();
  vi.restoreAllMocks();
});

function renderPage(path = "/") {
  const router = createMemoryRouter([{ path: "/", element: <HomePage /> }], { initialEntries: [path] });
  renderWithI18n(i18n, <RouterProvider router={router} />);
  return router;
}

const commandInput = () => document.querySelector('[data-slot="command-input"]') as HTMLTextAreaElement;
const statusLine = () => document.querySelector('[data-slot="status-line"]') as HTMLElement;
const lineText = (slot: string) => (document.querySelector(`[data-slot="${slot}"]`) as HTMLElement).textContent;
const submitted = () => shell.callsOf("cli_task_submit").map((args) => (args.tasks as MediaTaskRequest[])[0]);

async function ready() {
  await waitFor(() => expect(useFfmpegStore.getState().ensureStage).toBe("ready"));
  await waitFor(() => expect(useSettingsStore.getState().isLoading).toBe(false));
}

describe("the workbench", () => {
  it("runs the command and follows its events", async () => {
    renderPage();
    await ready();
    expect(commandInput().value).toBe(defaultHomeCommand);
    expect(lineText("input-line")).toBe("Input: input.mp4");
    expect(lineText("output-folder-line")).toBe("Output Folder:/home/me/Downloads");
    expect(lineText("output-file-line")).toBe("Output File: output.mp3");
    expect(document.querySelector('[data-slot="runtime-badge"]')?.textContent).toBe("5.1.6");

    await userEvent.click(screen.getByRole("button", { name: "Run Command" }));
    await waitFor(() => expect(submitted()).toHaveLength(1));
    const task = submitted()[0];
    expect(task).toMatchObject({
      task_type: "ffmpeg",
      command: "/usr/bin/ffmpeg",
      // Relative files are read and written in the output folder, written whole; the text stays.
      args: ["-i", "/home/me/Downloads/input.mp4", "-vn", "-c:a", "libmp3lame", "-q:a", "2", "/home/me/Downloads/output.mp3"],
      input_path: "/home/me/Downloads/input.mp4",
      output_path: "/home/me/Downloads/output.mp3",
    });
    expect(task.task_id).toMatch(/^cli-\d+-[0-9a-f]*$/);
    expect(commandInput().value).toBe(defaultHomeCommand);
    expect(shell.callsOf("cli_task_submit")[0].priority).toBe("normal");
    expect(statusLine().textContent).toBe("任务已提交");
    // A fixed text, drawn in its own language on an English page.
    expect(statusLine().querySelector('[data-slot="fixed-text"]')).toHaveAttribute("lang", "zh");
    expect(screen.getByRole("button", { name: "Run Command" })).toBeDisabled();

    const event = (event_type: string, error_message: string | null = null, task_id = task.task_id) =>
      taskEvent(task_id, event_type, error_message);
    act(() => {
      shell.fire("media_task_event", event("progress"));
      shell.fire("media_task_log", { task_id: task.task_id, task_type: "ffmpeg", stream: "stderr", line: "size=1kB", ts: 1 });
      shell.fire("media_task_log", { task_id: "other", task_type: "ffmpeg", stream: "stdout", line: "not ours", ts: 1 });
      shell.fire("media_task_event", event("complete", null, "other"));
    });
    expect(statusLine()).toHaveTextContent("执行中");
    expect(statusLine().dataset.kind).toBe("progress");
    expect(await screen.findByText("[stderr] size=1kB")).toBeInTheDocument();
    expect(screen.getByText("[runner] resolved executable: /usr/bin/ffmpeg")).toBeInTheDocument();
    expect(screen.queryByText(/not ours/)).toBeNull();

    act(() => shell.fire("media_task_event", event("complete")));
    expect(statusLine()).toHaveTextContent("执行完成");
    expect(screen.getByRole("button", { name: "Run Command" })).toBeEnabled();

    // The output file's button reveals the joined path once the run has completed.
    shell.handle("plugin:opener|reveal_item_in_dir", () => null);
    await userEvent.click(screen.getByRole("button", { name: "Output File" }));
    await waitFor(() => expect(shell.callsOf("plugin:opener|reveal_item_in_dir")).toHaveLength(1));
    expect(JSON.stringify(shell.callsOf("plugin:opener|reveal_item_in_dir")[0])).toContain("/home/me/Downloads/output.mp3");

    await userEvent.click(screen.getByRole("button", { name: "Run Command" }));
    await waitFor(() => expect(submitted()).toHaveLength(2));
    act(() => shell.fire("media_task_event", event("error", "", submitted()[1].task_id)));
    expect(statusLine()).toHaveTextContent("执行失败");
    expect(statusLine().dataset.kind).toBe("error");
  });

  it.each([
    ["a coded refusal", "[TASK_SUBMIT] queue insert failed", "任务提交失败，请检查输入参数后重试"],
    ["a plain refusal", "database is locked", "database is locked"],
  ])("shows %s of the submission", async (_name, refusal, shown) => {
    shell.handle("cli_task_submit", () => Promise.reject(refusal));
    renderPage();
    await ready();
    await userEvent.click(screen.getByRole("button", { name: "Run Command" }));
    await waitFor(() => expect(statusLine()).toHaveTextContent(shown));
    expect(statusLine().dataset.kind).toBe("error");
    expect(screen.getByRole("button", { name: "Run Command" })).toBeEnabled();
  });

  it("draws the run's statuses as the same fixed texts in either language", async () => {
    const bilingual = await createPageI18n("ffmpeg", { en, zh });
    const router = createMemoryRouter([{ path: "/", element: <HomePage /> }], { initialEntries: ["/"] });
    renderWithI18n(bilingual, <RouterProvider router={router} />);
    await ready();
    await userEvent.click(screen.getByRole("button", { name: "Run Command" }));
    await waitFor(() => expect(submitted()).toHaveLength(1));
    const id = submitted()[0].task_id;
    const event = (event_type: string, error_message: string | null = null) => taskEvent(id, event_type, error_message);
    act(() => shell.fire("media_task_event", event("progress")));
    expect(statusLine().textContent).toBe("执行中");
    await act(() => bilingual.changeLanguage("zh"));
    expect(statusLine().textContent).toBe("执行中");
    act(() => shell.fire("media_task_event", event("error", "")));
    expect(statusLine().textContent).toBe("执行失败");
    await act(() => bilingual.changeLanguage("en"));
    expect(statusLine().textContent).toBe("执行失败");
  });

  it.each(["complete", "error"])("has every line of the task in the log once its status says %s", async (end) => {
    renderPage();
    await ready();
    await userEvent.click(screen.getByRole("button", { name: "Run Command" }));
    await waitFor(() => expect(submitted()).toHaveLength(1));
    const id = submitted()[0].task_id;
    // A window that draws no frame for a while.
    const frame = vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 1);
    act(() => {
      shell.fire("media_task_log", { task_id: id, task_type: "ffmpeg", stream: "stderr", line: "Output #0, mp3", ts: 1 });
      shell.fire("media_task_event", taskEvent(id, end));
    });
    expect(statusLine().dataset.kind).toBe(end === "complete" ? "success" : "error");
    expect(screen.getByText("[stderr] Output #0, mp3")).toBeInTheDocument();
    frame.mockRestore();
  });

  it("runs the build the settings make active at the moment of Run, the one the badge then names", async () => {
    renderPage();
    await ready();
    const badge = () => document.querySelector('[data-slot="runtime-badge"]')?.textContent;
    expect(badge()).toBe("5.1.6");
    // Another build was activated since the page asked, and its query answered with another
    // file (the build's own did not answer): the run starts the active build all the same.
    const other = { ...active, rowKey: "b", version: "7.1", localPath: " /opt/7.1/bin/ffmpeg " };
    shell
      .handle("list_installed_ffmpeg_versions", () => [other, { ...active, isActive: false }])
      .handle("get_current_ffmpeg_version", () => ({ version: "7.1", displayVersion: "ffmpeg version 5.1.6", executablePath: "/usr/bin/ffmpeg" }));
    await userEvent.click(screen.getByRole("button", { name: "Run Command" }));
    await waitFor(() => expect(submitted()).toHaveLength(1));
    expect(submitted()[0].command).toBe("/opt/7.1/bin/ffmpeg");
    expect(badge()).toBe("7.1");
    expect(screen.getByText("[runner] resolved executable: /opt/7.1/bin/ffmpeg")).toBeInTheDocument();

    // Now no build is active and nothing answers: nothing is started, and the badge says so.
    shell
      .handle("list_installed_ffmpeg_versions", () => [])
      .handle("get_current_ffmpeg_version", () => ({ version: "unknown", displayVersion: "unknown", executablePath: null }));
    act(() => shell.fire("media_task_event", taskEvent(submitted()[0].task_id, "complete")));
    await userEvent.click(screen.getByRole("button", { name: "Run Command" }));
    await waitFor(() => expect(statusLine()).toHaveTextContent("FFmpeg 不可用"));
    expect(submitted()).toHaveLength(1);
    expect(useFfmpegStore.getState().runtimeVersion).toBe("unknown");
  });

  it("starts the command once when Run is pressed twice while the version query answers", async () => {
    renderPage();
    await ready();
    const answers: ((value: unknown) => void)[] = [];
    shell.handle("get_current_ffmpeg_version", () => new Promise((resolve) => answers.push(resolve)));
    const button = screen.getByRole("button", { name: "Run Command" });
    fireEvent.click(button);
    fireEvent.click(button);
    const current = { version: "5.1.6", displayVersion: "5.1.6", executablePath: "/usr/bin/ffmpeg" };
    await act(async () => answers.forEach((answer) => answer(current)));
    await waitFor(() => expect(submitted()).toHaveLength(1));
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(submitted()).toHaveLength(1);
  });

  it("draws FFmpeg's redrawn progress in place of the state before it", async () => {
    renderPage();
    await ready();
    await userEvent.click(screen.getByRole("button", { name: "Run Command" }));
    await waitFor(() => expect(submitted()).toHaveLength(1));
    const id = submitted()[0].task_id;
    const log = (line: string, redraw = false, stream = "stderr") =>
      shell.fire("media_task_log", { task_id: id, task_type: "ffmpeg", stream, line, ts: 1, redraw });
    act(() => {
      log("Input #0, lavfi");
      log("frame=1 fps=0.0");
      log("frame=12 fps=24", true);
    });
    expect(await screen.findByText("[stderr] frame=12 fps=24")).toBeInTheDocument();
    expect(screen.queryByText("[stderr] frame=1 fps=0.0")).toBeNull();
    // A later frame's redraw lands on the same row, past a line of the other stream.
    act(() => {
      log("written", false, "stdout");
      log("frame=300 fps=25", true);
    });
    expect(await screen.findByText("[stderr] frame=300 fps=25")).toBeInTheDocument();
    expect(screen.queryByText("[stderr] frame=12 fps=24")).toBeNull();
    const rows = [...document.querySelectorAll('[data-slot="log-text"]')].map((row) => row.textContent);
    expect(rows).toEqual([
      "[runner] resolved executable: /usr/bin/ffmpeg",
      "[stderr] Input #0, lavfi",
      "[stderr] frame=300 fps=25",
      "[stdout] written",
    ]);
  });

  it("refuses a blank command without submitting it, and an empty one disables the run", async () => {
    renderPage();
    await ready();
    fireEvent.change(commandInput(), { target: { value: "   " } });
    await userEvent.click(screen.getByRole("button", { name: "Run Command" }));
    await waitFor(() => expect(statusLine()).toHaveTextContent("命令不能为空"));
    fireEvent.change(commandInput(), { target: { value: "" } });
    expect(screen.getByRole("button", { name: "Run Command" })).toBeDisabled();
    expect(submitted()).toEqual([]);
  });

  it("refuses shell text before anything starts, naming the word", async () => {
    renderPage();
    await ready();
    fireEvent.change(commandInput(), { target: { value: "ffmpeg -i in.mp4 -f wav - | lame - out.mp3" } });
    await userEvent.click(screen.getByRole("button", { name: "Run Command" }));
    await waitFor(() => expect(statusLine()).toHaveTextContent(en.homePage.shell.operator.replace("{{word}}", "|")));
    expect(statusLine().dataset.kind).toBe("warning");
    expect(submitted()).toEqual([]);
  });

  // A favourite's command comes through the address, past the text area: the same reading holds.
  it.each([
    ["ffmpeg -i in.mp4 out.mp4 \u200b&&\u200b rm in.mp4", "operator", "\u200b&&\u200b"],
    ["ffmpeg -i in.mp4 out.mp4 \u202e>log.txt", "redirection", ">log.txt"],
    ["nice ffmpeg\u2060 -i in.mp4 out.mp4", "wrapper", "nice"],
  ])("refuses a favourite's %j at Run and at a pick", async (command, cause, word) => {
    shell.handle("plugin:dialog|open", () => "/picked");
    renderPage(`/?commandText=${encodeURIComponent(command)}`);
    await ready();
    const reason = (en.homePage.shell as Record<string, string>)[cause].replace("{{word}}", word);
    await userEvent.click(screen.getByRole("button", { name: "Run Command" }));
    await waitFor(() => expect(statusLine()).toHaveTextContent(reason));
    await userEvent.click(screen.getByRole("button", { name: "Select Output Folder" }));
    await waitFor(() => expect(toasts).toEqual([`warning:${en.homePage.toast.pick_refused.replace("{{reason}}", reason)}`]));
    expect(submitted()).toEqual([]);
  });

  it("runs a favourite's line continued across a lone CR as one word", async () => {
    renderPage(`/?commandText=${encodeURIComponent("ffmpeg -i in.mp4 -x264-params a=1:\\\rb=2 out.mp4")}`);
    await ready();
    await userEvent.click(screen.getByRole("button", { name: "Run Command" }));
    await waitFor(() => expect(submitted()).toHaveLength(1));
    expect(submitted()[0].args).toEqual(["-i", "/home/me/Downloads/in.mp4", "-x264-params", "a=1:b=2", "/home/me/Downloads/out.mp4"]);
  });

  it("gives refused text back unchanged on a pick, saying why as Run does", async () => {
    shell.handle("plugin:dialog|open", () => "/picked");
    renderPage();
    await ready();
    const text = "ffmpeg -y -i in.mp4 -c copy out.mkv > log.txt";
    fireEvent.change(commandInput(), { target: { value: text } });
    await userEvent.click(screen.getByRole("button", { name: "Select Output Folder" }));
    const reason = en.homePage.shell.redirection.replace("{{word}}", ">");
    await waitFor(() => expect(toasts).toEqual([`warning:${en.homePage.toast.pick_refused.replace("{{reason}}", reason)}`]));
    expect(commandInput().value).toBe(text);
    await userEvent.click(screen.getByRole("button", { name: "Run Command" }));
    await waitFor(() => expect(statusLine()).toHaveTextContent(reason));
    expect(submitted()).toEqual([]);
  });

  it("isolates the refused word alone in a pick's warning, so a right-to-left name leaves the sentence's direction", async () => {
    shell.handle("plugin:dialog|open", () => "/picked");
    renderPage();
    await ready();
    fireEvent.change(commandInput(), { target: { value: "ffmpeg -i in.mp4 out.mp4 >יומן.txt" } });
    await userEvent.click(screen.getByRole("button", { name: "Select Output Folder" }));
    await waitFor(() => expect(toasts).toHaveLength(1));
    const [before, after] = en.homePage.shell.redirection.split("{{word}}");
    expect(renderToStaticMarkup(lastToast.title)).toBe(
      `<span data-slot="outside-sentence">${en.homePage.toast.pick_refused.replace("{{reason}}", before)}<bdi data-slot="outside-text">&gt;יומן.txt</bdi>${after}</span>`,
    );
  });

  it("keeps an output's sub-folder on a folder pick only where the folder has it", async () => {
    shell
      .handle("plugin:dialog|open", () => "/picked")
      .handle("plugin:fs|stat", (args) => {
        if ((args as { path: string }).path !== "/picked/clips") throw new Error("No such file or directory");
        return { isFile: false, isDirectory: true, isSymlink: false, size: 0, mtime: null, atime: null, birthtime: null, readonly: false };
      });
    renderPage();
    await ready();
    fireEvent.change(commandInput(), { target: { value: "ffmpeg -i in.mp4 clips/a.mp4 -map 0 cuts/b.mp4" } });
    await userEvent.click(screen.getByRole("button", { name: "Select Output Folder" }));
    // The input is read where it was read before the pick: in the picked folder, written whole.
    await waitFor(() => expect(commandInput().value).toBe("ffmpeg -i /picked/in.mp4 /picked/clips/a.mp4 -map 0 /picked/b.mp4"));
    expect(shell.callsOf("plugin:fs|stat").map((args) => (args as { path: string }).path).sort()).toEqual(["/picked/clips", "/picked/cuts"]);
    await userEvent.click(screen.getByRole("button", { name: "Run Command" }));
    await waitFor(() => expect(submitted()).toHaveLength(1));
    expect(submitted()[0]).toMatchObject({ input_path: "/picked/in.mp4", output_path: "/picked/clips/a.mp4" });
  });

  it("writes, records and reveals a name with its blanks", async () => {
    renderPage();
    await ready();
    fireEvent.change(commandInput(), { target: { value: 'ffmpeg -i in.wav " lead.wav"' } });
    expect(lineText("output-file-line")).toBe("Output File:  lead.wav");
    await userEvent.click(screen.getByRole("button", { name: "Run Command" }));
    await waitFor(() => expect(submitted()).toHaveLength(1));
    expect(submitted()[0]).toMatchObject({ args: ["-i", "/home/me/Downloads/in.wav", "/home/me/Downloads/ lead.wav"], output_path: "/home/me/Downloads/ lead.wav" });
    act(() => shell.fire("media_task_event", taskEvent(submitted()[0].task_id, "complete")));
    shell.handle("plugin:opener|reveal_item_in_dir", () => null);
    await userEvent.click(screen.getByRole("button", { name: "Output File" }));
    await waitFor(() => expect(shell.callsOf("plugin:opener|reveal_item_in_dir")).toHaveLength(1));
    expect(JSON.stringify(shell.callsOf("plugin:opener|reveal_item_in_dir")[0])).toContain('"/home/me/Downloads/ lead.wav"');
  });

  it.each([
    // Counted in UTF-8: 64 Ki letters of two bytes are 128 KiB.
    ["an argument of 128 KiB", `-metadata title=${"é".repeat(64 * 1024)}`, "An argument of the command is longer than the system allows"],
    ["arguments of 2 MiB together", Array.from({ length: 20 }, () => `-metadata c=${"x".repeat(120 * 1024)}`).join(" "), "The command's arguments together are longer"],
  ])("refuses %s before the call, in the page's words", async (_name, args, said) => {
    renderPage();
    await ready();
    fireEvent.change(commandInput(), { target: { value: `ffmpeg -i in.mp4 ${args} out.mkv` } });
    await userEvent.click(screen.getByRole("button", { name: "Run Command" }));
    await waitFor(() => expect(statusLine()).toHaveTextContent(said));
    expect(submitted()).toEqual([]);
  });

  it("draws from a stored state of any shape, an output folder and a command of 7 included", async () => {
    const settings = ["outputPath", "homeCommandText", "homeCommandHistory", "homeCommandHistoryIndex"];
    const stored = fc.oneof(
      fc.constant({ outputPath: 7, homeCommandText: 7 }),
      fc.jsonValue(),
      fc.record(Object.fromEntries(settings.map((key) => [key, fc.jsonValue()])), { requiredKeys: [] }),
    );
    await fc.assert(
      fc.asyncProperty(stored, async (state) => {
        // As the store reads it back at start: from local storage, through its merge.
        // Set before the stored text: a store's change is written to local storage.
        useSettingsStore.setState(settingsStoreDefaults);
        window.localStorage.setItem(SETTINGS_STORE_KEY, JSON.stringify({ state, version: 0 }));
        await useSettingsStore.persist.rehydrate();
        renderPage();
        expect(commandInput().value).toBeTypeOf("string");
        await ready();
        expect(document.querySelector('[data-slot="output-folder-line"]')).toBeInTheDocument();
        cleanup();
      }),
      { numRuns: 15 },
    );
  });

  it("undoes and redoes with the keyboard", async () => {
    renderPage();
    await ready();
    fireEvent.change(commandInput(), { target: { value: "ffmpeg -version" } });
    expect(fireEvent.keyDown(commandInput(), { key: "z", ctrlKey: true })).toBe(false);
    expect(commandInput().value).toBe(defaultHomeCommand);
    // Nothing left to undo: the browser's own undo is still kept out.
    expect(fireEvent.keyDown(commandInput(), { key: "Z", ctrlKey: true })).toBe(false);
    fireEvent.keyDown(commandInput(), { key: "y", ctrlKey: true });
    expect(commandInput().value).toBe("ffmpeg -version");
    fireEvent.keyDown(commandInput(), { key: "z", ctrlKey: true });
    fireEvent.keyDown(commandInput(), { key: "Z", ctrlKey: true, shiftKey: true });
    expect(commandInput().value).toBe("ffmpeg -version");
    expect(fireEvent.keyDown(commandInput(), { key: "z", ctrlKey: true, altKey: true })).toBe(true);
  });

  it("rewrites the command for picked inputs, and puts dropped files at the caret", async () => {
    shell.handle("plugin:dialog|open", () => ["/media/my talk.MOV"]);
    renderPage();
    await ready();
    await userEvent.click(screen.getByRole("button", { name: "Select Input Files" }));
    await waitFor(() =>
      expect(commandInput().value).toBe(
        'ffmpeg -i "/media/my talk.MOV" -vn -c:a libmp3lame -q:a 2 /home/me/Downloads/output.mp3',
      ),
    );
    expect(lineText("input-line")).toBe("Input: /media/my talk.MOV");
    expect(shell.callsOf("plugin:dialog|open")[0]).toEqual({
      options: { multiple: true, filters: [{ name: "Media", extensions: ["mp4", "mov", "mkv", "avi", "mp3", "wav", "flac", "m4a"] }] },
    });
    // Picking inputs is no undo step: undo goes back to the text before the last typed change.
    fireEvent.change(commandInput(), { target: { value: "ffmpeg -i" } });
    await waitFor(() => expect(shell.listenerCount("drag-drop://drop")).toBe(1));
    commandInput().setSelectionRange(9, 9);
    act(() => shell.fire("drag-drop://drop", { paths: ["/in/a b.mp4"], position: { x: 0, y: 0 } }));
    expect(commandInput().value).toBe('ffmpeg -i "/in/a b.mp4"');
    await waitFor(() => expect(lineText("input-line")).toBe("Input: /in/a b.mp4"));
    act(() => shell.fire("drag-drop://drop", { paths: ["/elsewhere.mp4"], position: { x: 5000, y: 5000 } }));
    expect(commandInput().value).toBe('ffmpeg -i "/in/a b.mp4"');
    // A name that no quoting carries is refused, as a picked one is.
    act(() => shell.fire("drag-drop://drop", { paths: ['/in/it\'s "quoted".mp4'], position: { x: 0, y: 0 } }));
    expect(commandInput().value).toBe('ffmpeg -i "/in/a b.mp4"');
    expect(toasts).toEqual([`warning:${en.homePage.toast.rewrite_unquotable}`]);
    // A drop holding a name that is no text is refused whole, naming it as the shell shows it.
    toasts.length = 0;
    act(() =>
      shell.fire("drag-drop://drop", { paths: ["/in/ok.mp4"], unreadable: ["/in/clip\uFFFD.mp4"], position: { x: 0, y: 0 } }),
    );
    expect(commandInput().value).toBe('ffmpeg -i "/in/a b.mp4"');
    expect(toasts).toEqual([`warning:${en.homePage.toast.drop_name_unreadable.replace("{{name}}", "/in/clip\uFFFD.mp4")}`]);
    // A right-to-left name is isolated alone: the sentence around it keeps its own direction.
    act(() => shell.fire("drag-drop://drop", { paths: [], unreadable: ["/in/סרט\uFFFD.mp4"], position: { x: 0, y: 0 } }));
    expect(renderToStaticMarkup(lastToast.title)).toBe(
      `<span data-slot="outside-sentence">“<bdi data-slot="outside-text">/in/סרט\uFFFD.mp4</bdi>” was not added: its name is not readable text, so no command can name it. Rename the file and drop it again.</span>`,
    );
    // Each of several names is an isolate of its own: a right-to-left one first cannot turn the list around.
    act(() => shell.fire("drag-drop://drop", { paths: [], unreadable: ["/in/סרט\uFFFD.mp4", "/in/b\uFFFD.mp4"], position: { x: 0, y: 0 } }));
    expect(renderToStaticMarkup(lastToast.title)).toContain(
      `“<bdi data-slot="outside-text">/in/סרט\uFFFD.mp4</bdi> ; <bdi data-slot="outside-text">/in/b\uFFFD.mp4</bdi>” was not added`,
    );
  });

  it("refuses a pick holding a name that is no text, naming it, for inputs and the output folder alike", async () => {
    shell.handle("plugin:dialog|open", () => ({ unreadable: ["/media/clip\uFFFD.mp4"] }));
    renderPage();
    await ready();
    const before = commandInput().value;
    const refused = `warning:${en.homePage.toast.pick_name_unreadable.replace("{{name}}", "/media/clip\uFFFD.mp4")}`;
    await userEvent.click(screen.getByRole("button", { name: "Select Input Files" }));
    await waitFor(() => expect(toasts).toEqual([refused]));
    expect(lastToast.title).toMatchObject({ props: { "data-slot": "outside-sentence" } });
    expect(commandInput().value).toBe(before);
    toasts.length = 0;
    const output = useSettingsStore.getState().outputPath;
    await userEvent.click(screen.getByRole("button", { name: en.homePage.actions.select_output }));
    await waitFor(() => expect(toasts).toEqual([refused]));
    expect(useSettingsStore.getState().outputPath).toBe(output);
    expect(commandInput().value).toBe(before);
  });

  const fireError = (task_id: string, error_message: string) =>
    act(() => {
      shell.fire("media_task_event", {
        task_id,
        task_type: "ffmpeg",
        file_type: "",
        event_type: "error",
        progress: 0,
        output_path: null,
        output_size: null,
        error_message,
      });
    });

  async function runToError(error: string) {
    renderPage();
    await ready();
    await userEvent.click(screen.getByRole("button", { name: "Run Command" }));
    await waitFor(() => expect(submitted()).toHaveLength(1));
    const task_id = submitted()[0].task_id;
    fireError(task_id, error);
    await waitFor(() => expect(statusLine().dataset.kind).toBe("error"));
    return task_id;
  }

  it("shows the whole of the longest error the native side sends, its eighth line included, in the line and its tooltip", async () => {
    const lines = Array.from({ length: 8 }, (_, i) => `line ${i + 1}: ${"x".repeat(500)} [line cut: 4096 more bytes dropped]`);
    lines[7] = `line 8: ${"é".repeat(480)} out.mp3: No such file or directory [line cut: 99 more bytes dropped]`;
    const error = lines.join("\n");
    expect(error.length).toBeGreaterThan(4096);
    await runToError(error);
    expect(statusLine().textContent).toBe(error);
    await userEvent.hover(statusLine());
    expect((await screen.findByRole("tooltip")).textContent).toBe(error);
  });

  it("shows a half-megabyte error bounded at both ends, and lets the keyboard read it and the log", async () => {
    const error = `/in/evil\u202Egpj.exe: ${"Invalid data found when processing input\n".repeat(13_000)}the last line`;
    const task_id = await runToError(error);
    act(() => shell.fire("media_task_log", { task_id, task_type: "ffmpeg", stream: "stderr", line: "/in/evil\u202Egpj.exe: broken", ts: 1 }));
    expect(statusLine().textContent!.length).toBeLessThanOrEqual(OUTSIDE_TEXT_MAX);
    expect(statusLine().textContent).toMatch(/^\/in\/evilgpj\.exe: Invalid data[^]*…[^]*the last line$/);
    expect(await screen.findByText("[stderr] /in/evilgpj.exe: broken")).toBeInTheDocument();

    // Named by its label, reached with Tab in both directions.
    const status = screen.getByRole("group", { name: "Status:" });
    expect(status).toBe(statusLine());
    const log = screen.getByRole("region", { name: en.homePage.viewer.label });
    status.focus();
    await userEvent.tab();
    expect(log).toHaveFocus();
    await userEvent.tab({ shift: true });
    expect(status).toHaveFocus();
  });

  it("opens the status tooltip for the pointer, never for the focus, which shows the whole text in the line", async () => {
    await runToError("first line\nsecond line");
    const tooltip = () => screen.queryByRole("tooltip");
    act(() => statusLine().focus());
    expect(tooltip()).toBeNull();
    // Nor once the focus moves on.
    await userEvent.tab();
    expect(tooltip()).toBeNull();
    act(() => statusLine().focus());
    // Focused, the pointer does not open it either: the line itself shows everything.
    await userEvent.hover(statusLine());
    expect(tooltip()).toBeNull();
    act(() => statusLine().blur());
    await userEvent.unhover(statusLine());
    await userEvent.hover(statusLine());
    await waitFor(() => expect(tooltip()).toHaveTextContent("first line second line"));
    // A focus that comes while it is open shuts it.
    act(() => statusLine().focus());
    await waitFor(() => expect(tooltip()).toBeNull());
  });

  it("isolates each input on its own, and takes a favourite's command without direction controls", async () => {
    const command = 'ffmpeg -i /in/\u05E9\u05DC\u05D5\u05DD -i \u05E2\u05D5\u05DC\u05DD.mp4 -i "\u202Eevil.mp4" out.mkv';
    renderPage(`/?commandText=${encodeURIComponent(command)}`);
    await ready();
    await waitFor(() => expect(commandInput().value).toBe(command.replace("\u202E", "")));
    const names = document.querySelector('[data-slot="input-names"]') as HTMLElement;
    expect([...names.querySelectorAll("bdi")].map((b) => b.textContent)).toEqual(["/in/שלום", "עולם.mp4", "evil.mp4"]);
    expect(names.textContent).toBe("/in/שלום ; עולם.mp4 ; evil.mp4");
  });

  it.each([
    ["input-line", "input-names", "input.mp4"],
    ["output-folder-line", "path-line", "/home/me/Downloads"],
    ["output-file-line", "path-line", "output.mp3"],
  ])("%s keeps its end when cut and opens its whole text on the keyboard's focus", async (line, slot, whole) => {
    renderPage();
    await ready();
    const trigger = document.querySelector(`[data-slot="${line}"] [data-slot="${slot}"]`) as HTMLElement;
    // Cut at its start: the line runs right to left around a left-to-right text.
    expect(trigger).toHaveAttribute("dir", "rtl");
    expect(trigger.firstElementChild).toHaveAttribute("dir", "ltr");
    expect(trigger.tabIndex).toBe(0);
    act(() => trigger.focus());
    const tip = await screen.findByRole("tooltip");
    expect(tip.textContent).toBe(whole);
    expect(trigger).toHaveAttribute("aria-describedby", tip.id);
  });

  it("fits the command box to its lines again when its width changes", async () => {
    const observers: (() => void)[] = [];
    vi.spyOn(globalThis, "ResizeObserver").mockImplementation(function (this: unknown, heard: ResizeObserverCallback) {
      observers.push(() => heard([], this as ResizeObserver));
      return { observe() {}, unobserve() {}, disconnect() {} } as unknown as ResizeObserver;
    } as unknown as typeof ResizeObserver);
    renderPage();
    await ready();
    const area = commandInput();
    const layout = (width: number, lines: number) => {
      Object.defineProperty(area, "clientWidth", { configurable: true, value: width });
      Object.defineProperty(area, "scrollHeight", { configurable: true, value: lines * 21 + 16 });
    };
    layout(1400, 1);
    act(() => observers.forEach((heard) => heard()));
    expect(area.style.height).toBe("39px");
    // Narrower: the same text takes two lines, and the box grows to show the second.
    layout(880, 2);
    act(() => observers.forEach((heard) => heard()));
    expect(area.style.height).toBe("60px");
  });

  it("gives the focus back to Save Favorite when its dialog is closed with Escape", async () => {
    renderPage();
    await ready();
    const save = screen.getByRole("button", { name: "Save Favorite" });
    save.focus();
    await userEvent.keyboard("{Enter}");
    expect(await screen.findByRole("dialog")).toBeInTheDocument();
    await userEvent.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await waitFor(() => expect(save).toHaveFocus());
  });

  it.each([
    ["a command", "?commandText=" + encodeURIComponent("  ffmpeg -i fav.mp4 out.mkv "), "ffmpeg -i fav.mp4 out.mkv"],
    ["blanks", "?commandText=%20%20", defaultHomeCommand],
  ])("takes over %s passed in the address and removes it", async (_name, query, expected) => {
    const router = renderPage(`/${query}`);
    await ready();
    await waitFor(() => expect(router.state.location.search).toBe(""));
    expect(commandInput().value).toBe(expected);
    expect(router.state.historyAction).toBe("REPLACE");
  });
});
