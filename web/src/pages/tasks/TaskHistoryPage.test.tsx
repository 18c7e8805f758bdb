import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { i18n as I18n } from "i18next";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { TaskHistoryItem } from "@/bridge/types";
import { FakeShell } from "@/test/fakeShell";
import { removeFakeShell, renderWithI18n } from "@/test/harness";
import { toasts } from "@/test/recordedToasts";
import { createPageI18n } from "@/test/shellI18n";
import { useAppStore } from "@/stores/app_store";
import en from "../../../public/locales/en/tasks.json";
import zh from "../../../public/locales/zh/tasks.json";
import { OUTSIDE_TEXT_MAX } from "@/components/ui/outside-text";
import TaskHistoryPage from "./TaskHistoryPage";
import { CUT_SHORT_MESSAGE } from "./taskHistory";
import { deferred } from "@/test/deferred";

vi.mock("sonner", () => import("@/test/recordedToasts"));

let i18n: I18n;
let shell: FakeShell;
let history: TaskHistoryItem[];

beforeAll(async () => {
  // Tooltips measure their trigger; jsdom has no layout to observe.
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
  i18n = await createPageI18n("tasks", { en, zh });
});

function row(n: number, fields: Partial<TaskHistoryItem> = {}): TaskHistoryItem {
  return {
    id: `task-${n}`,
    task_type: "ffmpeg",
    status: "finished",
    input_path: `/in/${n}.wav`,
    output_path: `/out/clip-${n}.MP3`,
    created_at: 1_700_000_000_000 + n * 1000,
    finished_at: 1_700_000_000_000 + n * 1000 + 5000,
    error_message: null,
    ...fields,
  };
}

// A history of 25 rows that the fake serves by offset and limit, as the native side does.
beforeEach(() => {
  toasts.length = 0;
  window.localStorage.clear();
  useAppStore.setState({ unreadFinishedCount: 4 });
  history = Array.from({ length: 25 }, (_, i) => row(i + 1));
  shell = FakeShell.install().handle("get_task_history", (args) =>
    history.slice(Number(args.offset), Number(args.offset) + Number(args.limit)),
  );
});

afterEach(async () => {
  cleanup();
  vi.useRealTimers();
  removeFakeShell();
  await i18n.changeLanguage("en");
  vi.restoreAllMocks();
});

function renderPage() {
  renderWithI18n(i18n, <TaskHistoryPage />);
}

const requests = () => shell.callsOf("get_task_history");
const shownIds = () => [...document.querySelectorAll('[data-slot="history-row"]')].map((r) => r.getAttribute("data-task-id"));
const cell = (taskId: string, column: string) =>
  document.querySelector(`[data-task-id="${taskId}"] [data-column="${column}"]`) as HTMLElement;
const button = (slot: string) => document.querySelector(`[data-slot="${slot}"]`) as HTMLButtonElement;
const sortButton = (column: string) => document.querySelector(`[data-slot="sort-button"][data-column="${column}"]`) as HTMLElement;

async function shows(count: number) {
  await waitFor(() => expect(shownIds()).toHaveLength(count));
}

describe("the task history page", () => {
  it("asks for eleven rows a page and pages through them", async () => {
    renderPage();
    await shows(10);
    expect(useAppStore.getState().unreadFinishedCount).toBe(0);
    expect(requests()[0]).toEqual({ limit: 11, offset: 0, sortBy: "created_at", sortOrder: "desc" });
    expect(cell("task-1", "index")).toHaveTextContent("1");
    expect(cell("task-1", "output_name")).toHaveTextContent("clip-1");
    expect(cell("task-1", "file_format")).toHaveTextContent("mp3");
    expect(cell("task-1", "output_duration")).toHaveTextContent("0:0:5");
    expect(cell("task-1", "status")).toHaveTextContent("Finished");
    expect(screen.getByText("Page 1")).toBeInTheDocument();
    expect(button("history-prev")).toBeDisabled();
    await waitFor(() => expect(button("history-next")).toBeEnabled());

    await userEvent.click(button("history-next"));
    await waitFor(() => expect(shownIds()[0]).toBe("task-11"));
    expect(requests().at(-1)).toMatchObject({ limit: 11, offset: 10 });
    expect(cell("task-11", "index")).toHaveTextContent("11");

    // The third page holds the last five rows: no further page.
    await waitFor(() => expect(button("history-next")).toBeEnabled());
    await userEvent.click(button("history-next"));
    await waitFor(() => expect(shownIds()).toEqual(["task-21", "task-22", "task-23", "task-24", "task-25"]));
    expect(screen.getByText("Page 3")).toBeInTheDocument();
    expect(button("history-next")).toBeDisabled();
    expect(button("history-prev")).toBeEnabled();

    // A new order keeps the page.
    await userEvent.click(sortButton("created_at"));
    await waitFor(() => expect(requests().at(-1)).toEqual({ limit: 11, offset: 20, sortBy: "created_at", sortOrder: "asc" }));
    await userEvent.click(sortButton("created_at"));
    await waitFor(() => expect(requests().at(-1)).toMatchObject({ offset: 20, sortBy: "created_at", sortOrder: "desc" }));
    await userEvent.click(sortButton("output_name"));
    await waitFor(() => expect(requests().at(-1)).toMatchObject({ offset: 20, sortBy: "output_name", sortOrder: "asc" }));
  });

  it("a reply of exactly ten rows leaves no further page", async () => {
    history = history.slice(0, 10);
    renderPage();
    await shows(10);
    await waitFor(() => expect(button("history-prev")).toBeDisabled());
    expect(button("history-next")).toBeDisabled();
  });

  it("searches 300 ms after the last keystroke, from the first page, with one request", async () => {
    renderPage();
    await shows(10);
    await userEvent.click(button("history-next"));
    await waitFor(() => expect(screen.getByText("Page 2")).toBeInTheDocument());
    const before = requests().length;

    vi.useFakeTimers();
    const box = document.querySelector('[data-slot="history-search"]') as HTMLInputElement;
    for (const text of ["c", "cl", " clip "]) {
      fireEvent.change(box, { target: { value: text } });
      act(() => vi.advanceTimersByTime(200));
    }
    expect(requests()).toHaveLength(before);
    act(() => vi.advanceTimersByTime(100));
    vi.useRealTimers();
    await waitFor(() => expect(requests()).toHaveLength(before + 1));
    expect(requests().at(-1)).toEqual({ limit: 11, offset: 0, keyword: "clip", sortBy: "created_at", sortOrder: "desc" });
    expect(screen.getByText("Page 1")).toBeInTheDocument();

    // Blanks send no keyword.
    fireEvent.change(box, { target: { value: "   " } });
    await waitFor(() => expect(requests()).toHaveLength(before + 2));
    expect(requests().at(-1)).not.toHaveProperty("keyword");
  });

  it("shows an error row's message as its tooltip, and an unknown status as stored", async () => {
    const huge = "Invalid data found when processing input\n".repeat(13_000);
    history = [
      row(1, { status: "error", error_message: "  Conversion failed!\n" }),
      row(2, { status: "error", error_message: "" }),
      row(3, { status: "paused" }),
      // Stored text is never read as a key, nor does it interpolate.
      row(4, { status: "$t(title) {{page}}" }),
      row(5, { status: "error", error_message: huge }),
      row(6, { status: "error", error_message: CUT_SHORT_MESSAGE }),
    ];
    renderPage();
    await shows(6);
    expect(cell("task-1", "status")).toHaveTextContent("Failed");
    expect(cell("task-3", "status")).toHaveTextContent("paused");
    expect(cell("task-3", "status").querySelector('[data-slot="task-status"]')).toHaveClass("text-muted-foreground");
    expect(cell("task-4", "status").textContent).toBe("$t(title) {{page}}");

    // Half a megabyte, as older rows hold, is cut before it reaches the tooltip.
    const hugeIcon = within(cell("task-5", "status")).getByRole("button", { name: "error-detail" });
    // With the keyboard: the focused icon opens the error, and the page and arrow keys scroll it
    // to its end.
    act(() => hugeIcon.focus());
    await screen.findByRole("tooltip");
    const area = document.querySelector('[data-slot="tooltip-scroll"]') as HTMLElement;
    Object.defineProperty(area, "clientHeight", { configurable: true, value: 256 });
    Object.defineProperty(area, "scrollHeight", { configurable: true, value: 60 * 256 });
    await userEvent.keyboard("{PageDown}{ArrowDown}");
    expect(area.scrollTop).toBe(256 * 0.875 + 40);
    await userEvent.keyboard("{End}");
    expect(area.scrollTop).toBe(59 * 256);
    expect(hugeIcon).toHaveFocus();
    act(() => hugeIcon.blur());
    await waitFor(() => expect(screen.queryByRole("tooltip")).toBeNull());
    await userEvent.hover(hugeIcon);
    await waitFor(() => expect(screen.getByRole("tooltip").textContent).toMatch(/^Invalid data found/));
    expect(screen.getByRole("tooltip").textContent!.length).toBeLessThanOrEqual(OUTSIDE_TEXT_MAX + 1);
    await userEvent.unhover(hugeIcon);


    const tooltips = [
      ["task-1", "Conversion failed!"],
      ["task-2", "Unknown error"],
      ["task-6", en.errors.cut_short],
    ];
    for (const [id, text] of tooltips) {
      const icon = within(cell(id, "status")).getByRole("button", { name: "error-detail" });
      await userEvent.hover(icon);
      await waitFor(() => expect(screen.getAllByRole("tooltip").some((tip) => tip.textContent === text)).toBe(true));
      await userEvent.unhover(icon);
    }
    // A run the end of the program cut short reads in the reader's language.
    await act(() => i18n.changeLanguage("zh"));
    // The icon's name and "Unknown error" are fixed texts: the same in Chinese, and read as English.
    const cutShort = within(cell("task-6", "status")).getByRole("button", { name: "error-detail" });
    expect(cutShort).toHaveAttribute("lang", "en");
    await userEvent.hover(cutShort);
    await waitFor(() => expect(screen.getAllByRole("tooltip").some((tip) => tip.textContent === zh.errors.cut_short)).toBe(true));
    await userEvent.unhover(cutShort);
    const unknown = within(cell("task-2", "status")).getByRole("button", { name: "error-detail" });
    await userEvent.hover(unknown);
    await waitFor(() => expect(screen.getAllByText("Unknown error").some((text) => text.closest("[role='tooltip']") && text.getAttribute("lang") === "en")).toBe(true));
    await userEvent.unhover(unknown);
    await act(() => i18n.changeLanguage("en"));
  });

  it("counts running rows up every second, and only while there are any", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true, toFake: ["setInterval", "clearInterval", "Date"] });
    vi.setSystemTime(1_700_000_060_000);
    history = [
      row(1, { status: "processing", created_at: 1_700_000_050_000, finished_at: null }),
      row(2),
      row(3, { status: "error", error_message: "Conversion failed!" }),
    ];
    renderPage();
    await shows(3);
    expect(cell("task-1", "output_duration")).toHaveTextContent("0:0:10");
    // The ticks redraw the running time alone: the focused error icon and its tooltip stay.
    const icon = within(cell("task-3", "status")).getByRole("button", { name: "error-detail" });
    act(() => icon.focus());
    await screen.findByRole("tooltip");
    act(() => vi.advanceTimersByTime(3000));
    expect(cell("task-1", "output_duration")).toHaveTextContent("0:0:13");
    expect(cell("task-2", "output_duration")).toHaveTextContent("0:0:5");
    expect(within(cell("task-3", "status")).getByRole("button", { name: "error-detail" })).toBe(icon);
    expect(icon).toHaveFocus();
    expect(screen.getByRole("tooltip")).toHaveTextContent("Conversion failed!");
    expect(vi.getTimerCount()).toBe(1);
  });

  it.each([
    ["a plain file is revealed itself", "/out/clip.mp4", { path: "/out/clip.mp4" }, []],
    ["a numbered sequence opens its folder", "/out/frames/frame_%04d.png", { path: "/out/frames" }, []],
    ["no output path", "", null, ["error:Output path not found"]],
  ])("open folder: %s", async (_name, outputPath, revealed, expectedToasts) => {
    history = [row(1, { output_path: outputPath })];
    shell.handle("plugin:opener|reveal_item_in_dir", () => null);
    vi.spyOn(console, "info").mockImplementation(() => {});
    renderPage();
    await shows(1);
    await userEvent.click(within(cell("task-1", "actions")).getByRole("button", { name: "Open Folder" }));
    await waitFor(() => expect(toasts).toEqual(expectedToasts));
    expect(shell.callsOf("plugin:opener|reveal_item_in_dir")).toEqual(revealed ? [revealed] : []);
  });

  it("a failed reveal and a failed request toast and keep what is shown", async () => {
    shell.handle("plugin:opener|reveal_item_in_dir", () => Promise.reject("no file manager"));
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "info").mockImplementation(() => {});
    renderPage();
    await shows(10);
    await userEvent.click(within(cell("task-1", "actions")).getByRole("button", { name: "Open Folder" }));
    await waitFor(() => expect(toasts).toEqual(["error:Failed to open folder"]));

    shell.handle("get_task_history", () => Promise.reject("database is locked"));
    await userEvent.click(sortButton("output_name"));
    await waitFor(() => expect(toasts.at(-1)).toBe("error:Failed to fetch local task history"));
    expect(errors).toHaveBeenCalledWith("Failed to fetch task history:", expect.anything());
    expect(shownIds()).toHaveLength(10);
    await waitFor(() => expect(button("history-next")).toBeEnabled());
  });

  it("shows why the history could not be read, not an empty history, until a request succeeds", async () => {
    shell.handle("get_task_history", () => Promise.reject("sqlite3_prepare_v2: no such column: task_type"));
    vi.spyOn(console, "error").mockImplementation(() => {});
    renderPage();
    const failed = await waitFor(() => {
      const shown = document.querySelector('[data-slot="history-failed"]');
      expect(shown).not.toBeNull();
      return shown as HTMLElement;
    });
    expect(failed).toHaveTextContent("Failed to fetch local task history");
    expect(failed).toHaveTextContent("no such column: task_type");
    expect(screen.queryByText("No task history")).toBeNull();

    shell.handle("get_task_history", () => []);
    await userEvent.click(sortButton("output_name"));
    expect(await screen.findByText("No task history")).toBeInTheDocument();
    expect(document.querySelector('[data-slot="history-failed"]')).toBeNull();
  });

  it("isolates names from outside and drops the controls that would reverse them", async () => {
    history = [row(1, { output_path: "/out/evil\u202Egpj.exe", task_type: "ff\u202Empeg" })];
    renderPage();
    await shows(1);
    expect(cell("task-1", "output_name").textContent).toBe("evilgpj");
    expect(cell("task-1", "output_name").querySelector("bdi")).not.toBeNull();
    expect(cell("task-1", "task_type").textContent).toBe("ffmpeg");
    expect(cell("task-1", "task_type").querySelector("bdi")).not.toBeNull();
  });

  // Every state the table body passes through, as the observer saw each one drawn.
  function bodyStates(): string[] {
    const seen: string[] = [];
    const note = () => {
      const body = document.querySelector('[data-slot="history-body"]');
      if (!body) return;
      const rows = body.querySelectorAll('[data-slot="history-row"]').length;
      const state = body.querySelector('[data-slot="history-loading"]')
        ? "loading"
        : body.querySelector('[data-slot="history-empty"]')
          ? "empty"
          : `${rows} rows${body.classList.contains("opacity-80") ? " dimmed" : ""}`;
      if (seen.at(-1) !== state) seen.push(state);
    };
    const observer = new MutationObserver(note);
    observer.observe(document.body, { childList: true, subtree: true, attributes: true });
    return seen;
  }

  it("never claims an empty history while a reply is on its way or waits to be shown", async () => {
    const seen = bodyStates();
    const held = deferred<TaskHistoryItem[]>();
    shell.handle("get_task_history", () => held.promise);
    renderPage();
    await waitFor(() => expect(seen).toContain("loading"));
    held.resolve(history.slice(0, 11));
    await shows(10);
    expect(seen).toEqual(["loading", "10 rows"]);

    // The next page: the rows dim and say they are refreshing until its rows are drawn.
    const next = deferred<TaskHistoryItem[]>();
    shell.handle("get_task_history", () => next.promise);
    await userEvent.click(button("history-next"));
    await waitFor(() => expect(seen.at(-1)).toBe("10 rows dimmed"));
    expect(screen.getByText("Refresh")).toBeInTheDocument();
    next.resolve(history.slice(10, 21));
    await waitFor(() => expect(shownIds()[0]).toBe("task-11"));
    await waitFor(() => expect(seen.at(-1)).toBe("10 rows"));
    expect(seen).not.toContain("empty");
  });

  it("says so when there is no history, in Chinese too", async () => {
    history = [];
    await i18n.changeLanguage("zh");
    renderPage();
    expect(await screen.findByText("暂无任务记录")).toBeInTheDocument();
    expect(screen.getByText("第 1 页")).toBeInTheDocument();
    expect(screen.getByPlaceholderText("搜索文件名...")).toBeInTheDocument();
  });
});
