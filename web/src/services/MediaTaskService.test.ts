import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { analyticsManager } from "@/analytics";
import { BackendBridge, BridgeInvokeError } from "@/bridge";
import { FakeShell } from "@/test/fakeShell";
import { MediaTaskService } from "./MediaTaskService";
import { taskErrorMessage } from "./taskErrorMessage";

const task = { task_id: "cli-1-ab", task_type: "ffmpeg", command: "/usr/bin/ffmpeg", args: ["-i", "a.mp4", "b.mp4"] };
let shell: FakeShell;

beforeEach(() => {
  shell = FakeShell.install();
});

afterEach(() => {
  BackendBridge.getInstance().clear();
  FakeShell.uninstall();
  vi.restoreAllMocks();
});

describe("MediaTaskService", () => {
  it("subscribes once at the first submission and hands each event to every listener in order", async () => {
    const service = MediaTaskService.getInstance();
    expect(MediaTaskService.getInstance()).toBe(service);
    const seen: string[] = [];
    const offA = service.on((event) => seen.push(`a:${event.event_type}`));
    const offB = service.on((event) => seen.push(`b:${event.event_type}`));
    expect(shell.listenerCount("media_task_event")).toBe(0);

    const track = vi.spyOn(analyticsManager, "track");
    await Promise.all([service.submitCliTask(task), service.submitCliTask({ ...task, task_id: "cli-2-cd" })]);
    expect(shell.listenerCount("media_task_event")).toBe(1);
    expect(shell.callsOf("cli_task_submit")[0]).toEqual({ tasks: [task], priority: "normal" });
    expect(track).toHaveBeenCalledWith("tasks_submit", { task_meta: [{ type: "ffmpeg" }] });

    shell.fire("media_task_event", { task_id: "cli-1-ab", event_type: "progress" });
    expect(seen).toEqual(["a:progress", "b:progress"]);

    offA();
    offA();
    expect(shell.listenerCount("media_task_event")).toBe(1);
    offB();
    await vi.waitFor(() => expect(shell.listenerCount("media_task_event")).toBe(0));

    // The next submission subscribes again.
    service.on(() => {});
    await service.submitCliTask(task);
    expect(shell.listenerCount("media_task_event")).toBe(1);
  });

  it("turns a refused submission into the task error text, after tracking it", async () => {
    shell.handle("cli_task_submit", () => Promise.reject("sqlite3_step: database is locked"));
    const track = vi.spyOn(analyticsManager, "track");
    await expect(MediaTaskService.getInstance().submitCliTask(task)).rejects.toThrow("sqlite3_step: database is locked");
    expect(track).toHaveBeenCalledTimes(1);
    shell.handle("cli_task_submit", () => Promise.reject("[JOIN:cli_task_submit] task 3 panicked"));
    await expect(MediaTaskService.getInstance().submitCliTask(task)).rejects.toThrow("后台任务执行异常，请稍后重试");
  });
});

describe("taskErrorMessage", () => {
  const coded = (code: string, message: string) => new BridgeInvokeError(message, code, "c", message);
  it.each<[string, unknown, string | undefined, string]>([
    ["fixed text", coded("TASK_CANCEL", "x"), undefined, "任务取消失败，请稍后重试"],
    ["own message first", coded("HTTP", "bad gateway"), undefined, "bad gateway"],
    ["own message missing", coded("PARAM", ""), undefined, "参数错误，请检查后重试"],
    ["unknown code, message", coded("INVOKE_ERROR", "boom"), "fb", "boom"],
    ["unknown code, no message", coded("OTHER", ""), "fb", "fb"],
    ["plain error", new Error(""), undefined, "操作失败，请稍后重试"],
  ])("%s", (_name, error, fallback, expected) => {
    expect(taskErrorMessage(error, fallback)).toBe(expected);
  });
});
