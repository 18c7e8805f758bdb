import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BackendBridge } from "@/bridge";
import { FakeShell } from "@/test/fakeShell";
import { removeFakeShell } from "@/test/harness";
import { toasts } from "@/test/recordedToasts";
import { createTestI18n } from "@/test/shellI18n";
import { STARTUP_NOTICE_EVENT, wireStartupNotices } from "./startupNotices";

vi.mock("sonner", () => import("@/test/recordedToasts"));

let shell: FakeShell;
beforeEach(() => {
  shell = FakeShell.install();
  toasts.length = 0;
});
afterEach(() => removeFakeShell());

describe("start-up notices", () => {
  it.each([
    [
      "en",
      { kind: "database_set_aside", path: "/d/ombrix-unreadable-20270115T080000Z.db", detail: "/d/ombrix.db" },
      "warning:The database could not be read, so a new one was started. The old file (/d/ombrix.db) was kept as /d/ombrix-unreadable-20270115T080000Z.db.",
    ],
    [
      "zh",
      { kind: "log_file_unwritable", path: "/d/logs", detail: "create /d/logs: Read-only file system" },
      "warning:无法在 /d/logs 中写入日志文件，日志仅输出到控制台。",
    ],
  ])("tells the page in %s what start-up mended", async (language, notice, told) => {
    const instance = await createTestI18n(language);
    await wireStartupNotices(new BackendBridge(), instance);
    expect(shell.listenerCount(STARTUP_NOTICE_EVENT)).toBe(1);
    shell.fire(STARTUP_NOTICE_EVENT, notice);
    await vi.waitFor(() => expect(toasts).toEqual([told]));
  });

  it("says nothing of a kind it does not know", async () => {
    await wireStartupNotices(new BackendBridge(), await createTestI18n("en"));
    shell.fire(STARTUP_NOTICE_EVENT, { kind: "later_kind", path: "/x", detail: "" });
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(toasts).toEqual([]);
  });
});
