import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { I18nextProvider } from "react-i18next";
import { vi } from "vitest";
import type { i18n as I18n } from "i18next";
import { deferred } from "@/test/deferred";
import { toasts } from "@/test/recordedToasts";
import { createTestI18n } from "@/test/shellI18n";
import { HelpDialog } from "./HelpDialog";

vi.mock("sonner", () => import("@/test/recordedToasts"));

type Answer = (args: Record<string, unknown>) => unknown;
const calls: { cmd: string; args: Record<string, unknown> }[] = [];
let answers: Record<string, Answer>;

let i18n: I18n;
beforeEach(async () => {
  i18n = await createTestI18n("en");
  toasts.length = 0;
  calls.length = 0;
  window.__OMBRIX_IPC__ = {
    invoke: async (cmd, args = {}) => {
      calls.push({ cmd, args });
      const answer = answers[cmd];
      if (!answer) throw `Command ${cmd} not found`;
      return answer(args);
    },
    transformCallback: () => 0,
    unregisterCallback: () => {},
  };
});
afterEach(() => {
  delete window.__OMBRIX_IPC__;
  vi.restoreAllMocks();
});

const ARCHIVE = "/tmp/ombrix-logs-1765791000.zip";
const listFormOpener: Answer = (args) => {
  if (!("paths" in args)) throw "invalid args `paths` for command `reveal_item_in_dir`: command reveal_item_in_dir missing required key paths";
  return null;
};

async function openDialog() {
  render(
    <I18nextProvider i18n={i18n}>
      <HelpDialog />
    </I18nextProvider>,
  );
  await userEvent.click(screen.getByRole("button", { name: "Online Help" }));
  return screen.getByRole("dialog");
}

const exportButton = () => screen.getByRole("button", { name: /Export Logs|Exporting/ });

describe("HelpDialog", () => {
  it("shows the title, the description and the contact links", async () => {
    const dialog = await openDialog();
    expect(dialog).toHaveTextContent("Online Help & Contact");
    expect(dialog).toHaveTextContent("feel free to contact me");
    const web = screen.getByRole("link", { name: /^https:/ });
    expect(web).toHaveAttribute("target", "_blank");
    expect(web.getAttribute("rel")).toContain("noreferrer");
    expect(screen.getByRole("link", { name: /@/ }).getAttribute("href")).toMatch(/^mailto:/);
  });

  it("gives the focus back to its button when Escape closes it", async () => {
    await openDialog();
    const opener = screen.getByRole("button", { name: "Online Help", hidden: true });
    await userEvent.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await waitFor(() => expect(opener).toHaveFocus());
  });

  it("exports, reports success, reveals the archive and stays open", async () => {
    answers = { export_logs_archive: () => ARCHIVE, "plugin:opener|reveal_item_in_dir": listFormOpener };
    await openDialog();
    await userEvent.click(exportButton());
    expect(toasts).toEqual(["success:Logs exported successfully"]);
    expect(calls).toEqual([
      { cmd: "export_logs_archive", args: {} },
      { cmd: "plugin:opener|reveal_item_in_dir", args: { path: ARCHIVE } },
      { cmd: "plugin:opener|reveal_item_in_dir", args: { paths: [ARCHIVE] } },
    ]);
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    expect(exportButton()).toBeEnabled();
  });

  it.each([
    ["the export fails", { export_logs_archive: (() => Promise.reject("no log files found")) as Answer }, ["error:Failed to export logs"]],
    [
      "the reveal is refused",
      {
        export_logs_archive: (() => ARCHIVE) as Answer,
        "plugin:opener|reveal_item_in_dir": (() => Promise.reject("Command plugin:opener|reveal_item_in_dir not allowed by ACL")) as Answer,
      },
      ["success:Logs exported successfully", "error:Failed to export logs"],
    ],
  ])("when %s the user sees only the fixed texts and the log gets the error", async (_n, given, expected) => {
    answers = given as Record<string, Answer>;
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await openDialog();
    await userEvent.click(exportButton());
    expect(toasts).toEqual(expected);
    expect(error).toHaveBeenCalledTimes(1);
    expect(error.mock.calls[0][0]).toBe("Export logs failed:");
    expect(document.body.textContent).not.toMatch(/no log files|not allowed/);
    expect(exportButton()).toHaveTextContent("Export Logs");
    expect(exportButton()).toBeEnabled();
  });

  it("runs one export at a time; closing and reopening meanwhile shows the running state", async () => {
    const pending = deferred<string>();
    answers = { export_logs_archive: () => pending.promise, "plugin:opener|reveal_item_in_dir": () => null };
    await openDialog();
    const button = exportButton();
    // Both clicks reach the handler before React re-renders the disabled button.
    act(() => {
      button.click();
      button.click();
    });
    expect(calls.filter((c) => c.cmd === "export_logs_archive")).toHaveLength(1);
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Online Help" }));
    expect(exportButton()).toHaveTextContent("Exporting...");
    expect(exportButton()).toBeDisabled();
    await userEvent.keyboard("{Escape}");
    await act(async () => pending.resolve(ARCHIVE));
    expect(toasts).toEqual(["success:Logs exported successfully"]);
    expect(calls.map((c) => c.cmd)).toEqual(["export_logs_archive", "plugin:opener|reveal_item_in_dir"]);
  });

  it("follows a language switch while open", async () => {
    await openDialog();
    await act(() => i18n.changeLanguage("zh"));
    const dialog = screen.getByRole("dialog");
    expect(dialog).toHaveTextContent("在线帮助与反馈");
    expect(screen.getByRole("button", { name: "导出日志" })).toBeInTheDocument();
    expect(dialog).toHaveTextContent("support@ombrix.example");
  });

  it("keeps the contact entries as they were built when the language changes", async () => {
    await openDialog();
    const rows = () => [...(screen.getByRole("dialog").querySelector("[data-slot=help-contacts]")?.children ?? [])].map((row) => row.textContent);
    const built = ["E-mail: support@ombrix.example", "Feedback: https://ombrix.example/feedback"];
    for (const lng of ["en", "zh", "en"]) {
      await act(() => i18n.changeLanguage(lng));
      expect(rows()).toEqual(built);
    }
    // Drawn in their own language, whatever the page's.
    expect(screen.getByText("E-mail")).toHaveAttribute("lang", "en");
  });
});
