import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MediaTaskRequest } from "@/bridge/types";
import { FakeShell } from "@/test/fakeShell";
import { removeFakeShell } from "@/test/harness";
import { DragDropManager, type DragDropCallbackEvent } from "./DragDropManager";
import { MEDIA_TASK_EVENT, MediaTaskService, MediaTaskSubmitError } from "./MediaTaskService";

let shell: FakeShell;
beforeEach(() => {
  shell = FakeShell.install();
});
afterEach(() => {
  removeFakeShell();
  vi.restoreAllMocks();
});

describe("MediaTaskService", () => {
  const task: MediaTaskRequest = { task_id: "cli-1-a", task_type: "ffmpeg", command: "/usr/bin/ffmpeg", args: [] };

  it("subscribes at the first submission, fans events out in order, and ends with its last listener", async () => {
    const service = new MediaTaskService();
    const seen: string[] = [];
    const first = service.on((e) => seen.push(`1:${e.event_type}`));
    const second = service.on((e) => seen.push(`2:${e.event_type}`));
    expect(shell.listenerCount(MEDIA_TASK_EVENT)).toBe(0);

    shell.handle("cli_task_submit", () => 1);
    await service.submitCliTask(task);
    await service.submitCliTask(task);
    expect(shell.listenerCount(MEDIA_TASK_EVENT)).toBe(1);
    expect(shell.callsOf("cli_task_submit")[0]).toEqual({ tasks: [task], priority: "normal" });

    shell.fire(MEDIA_TASK_EVENT, { task_id: "cli-1-a", event_type: "progress" });
    expect(seen).toEqual(["1:progress", "2:progress"]);
    first();
    expect(shell.listenerCount(MEDIA_TASK_EVENT)).toBe(1);
    second();
    expect(shell.listenerCount(MEDIA_TASK_EVENT)).toBe(0);
  });

  it("hands the command's refusal on as its cause", async () => {
    shell.handle("cli_task_submit", () => Promise.reject("[TASK_SUBMIT] no"));
    const failure = await new MediaTaskService().submitCliTask(task).catch((error) => error);
    expect(failure).toBeInstanceOf(MediaTaskSubmitError);
    expect(failure.cause).toMatchObject({ code: "TASK_SUBMIT", message: "no" });
  });
});

describe("DragDropManager", () => {
  it("hands every event to every callback in order, even after one throws", async () => {
    const manager = new DragDropManager();
    const seen: string[] = [];
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const removeA = manager.register("a", () => {
      throw new Error("boom");
    });
    manager.register("b", (e: DragDropCallbackEvent) => seen.push(`${e.type}:${e.paths?.join(",") ?? "-"}`));
    await manager.startListening();
    expect(manager.getState()).toEqual({ isListening: true, isDragging: false, callbackCount: 2, callbackKeys: ["a", "b"], hasUnlisten: true });

    shell.fire("drag-drop://enter", { paths: ["/x.mp4"], position: { x: 1, y: 2 } });
    expect(manager.getIsDragging()).toBe(true);
    shell.fire("drag-drop://drop", { paths: ["/x.mp4"], position: { x: 1, y: 2 } });
    expect(manager.getIsDragging()).toBe(false);
    expect(seen).toEqual(["enter:/x.mp4", "drop:/x.mp4"]);
    expect(console.error).toHaveBeenCalledWith("[DragDropManager] Error in callback", "a", expect.any(Error));

    removeA();
    expect(shell.listenerCount("drag-drop://drop")).toBe(1);
    manager.cleanup();
    expect(shell.listenerCount("drag-drop://drop")).toBe(0);
    expect(manager.getState().callbackCount).toBe(0);
  });

  it("ends a subscription that arrives after its last callback left, and survives a failed set-up", async () => {
    const manager = new DragDropManager();
    const remove = manager.register("a", () => undefined);
    remove();
    await manager.startListening();
    expect(shell.listenerCount("drag-drop://enter")).toBe(0);
    expect(manager.getState().isListening).toBe(false);

    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const failing = new DragDropManager(() => Promise.reject(new Error("denied")));
    failing.register("a", () => undefined);
    await failing.startListening();
    expect(failing.getState().isListening).toBe(false);
    expect(console.error).toHaveBeenCalledWith("[DragDropManager] Failed to listen for drag and drop", expect.any(Error));
  });
});
