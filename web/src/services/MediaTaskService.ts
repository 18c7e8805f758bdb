// The front end's one subscription to task lifecycle events, and task submission.
import { analyticsManager } from "@/analytics";
import { BackendBridge } from "@/bridge";
import { readTaskEvent, readTaskLog } from "@/bridge/pageRecords";
import type { MediaTaskEvent, MediaTaskLogEvent, MediaTaskRequest } from "@/bridge/types";
import { errorText } from "@/lib/errorText";

export const MEDIA_TASK_EVENT = "media_task_event";
export const MEDIA_TASK_LOG = "media_task_log";

export type MediaTaskListener = (event: MediaTaskEvent) => void;

// The command itself refused the task; `cause` is its BridgeInvokeError.
export class MediaTaskSubmitError extends Error {
  constructor(readonly cause: unknown) {
    super(errorText(cause));
    this.name = "MediaTaskSubmitError";
  }
}

export class MediaTaskService {
  private static instance: MediaTaskService | null = null;
  private listeners: MediaTaskListener[] = [];
  private unlisten: (() => void) | null = null;
  private pending: Promise<void> | null = null;

  static getInstance(): MediaTaskService {
    MediaTaskService.instance ??= new MediaTaskService();
    return MediaTaskService.instance;
  }

  on(listener: MediaTaskListener): () => void {
    this.listeners.push(listener);
    return () => {
      this.listeners = this.listeners.filter((l) => l !== listener);
      if (this.listeners.length === 0) this.stop();
    };
  }

  async ensureEventListener(): Promise<void> {
    if (this.unlisten) return;
    this.pending ??= BackendBridge.getInstance()
      .on(MEDIA_TASK_EVENT, (raw) => {
        const event = readTaskEvent(raw);
        if (event === null) return;
        for (const listener of [...this.listeners]) listener(event);
      })
      .then((release) => {
        this.unlisten = release;
      })
      .finally(() => {
        this.pending = null;
      });
    await this.pending;
  }

  // Every task's log lines; the caller picks its own task's and releases when done.
  onLog(handler: (line: MediaTaskLogEvent) => void): Promise<() => void> {
    return BackendBridge.getInstance().on(MEDIA_TASK_LOG, (raw) => {
      const line = readTaskLog(raw);
      if (line !== null) handler(line);
    });
  }

  trackTaskSubmit(eventName: string, tasks: MediaTaskRequest[]): void {
    analyticsManager.track(eventName, { task_meta: tasks.map((task) => ({ type: task.task_type })) });
  }

  async submitCliTask(task: MediaTaskRequest): Promise<void> {
    await this.ensureEventListener();
    this.trackTaskSubmit("tasks_submit", [task]);
    try {
      await BackendBridge.getInstance().submitMediaTasks([task], "normal");
    } catch (error) {
      throw new MediaTaskSubmitError(error);
    }
  }

  private stop(): void {
    const release = this.unlisten;
    this.unlisten = null;
    release?.();
  }
}
