// The front end's one road to submitting tasks, and its one subscription to their
// lifecycle events, shared by every page that listens.
import { analyticsManager } from "@/analytics";
import { BackendBridge } from "@/bridge";
import type { MediaTaskEvent, MediaTaskRequest } from "@/bridge";
import { taskErrorMessage } from "./taskErrorMessage";

export type MediaTaskListener = (event: MediaTaskEvent) => void;

export const SUBMIT_FAILED = "提交任务失败";

export class MediaTaskService {
  private static instance: MediaTaskService | undefined;
  private readonly listeners: MediaTaskListener[] = [];
  private unsubscribe: (() => void) | undefined;
  private subscribing: Promise<void> | undefined;

  static getInstance(): MediaTaskService {
    MediaTaskService.instance ??= new MediaTaskService();
    return MediaTaskService.instance;
  }

  on(listener: MediaTaskListener): () => void {
    this.listeners.push(listener);
    let removed = false;
    return () => {
      if (removed) return;
      removed = true;
      const at = this.listeners.indexOf(listener);
      if (at >= 0) this.listeners.splice(at, 1);
      if (this.listeners.length === 0) this.endSubscription();
    };
  }

  async submitCliTask(task: MediaTaskRequest): Promise<void> {
    await this.ensureEventListener();
    this.trackTaskSubmit("tasks_submit", [task]);
    try {
      await BackendBridge.getInstance().submitMediaTasks([task], "normal");
    } catch (error) {
      throw new Error(taskErrorMessage(error, SUBMIT_FAILED));
    }
  }

  async ensureEventListener(): Promise<void> {
    if (this.unsubscribe) return;
    // Two submissions in quick succession share one subscription.
    this.subscribing ??= BackendBridge.getInstance()
      .on<MediaTaskEvent>("media_task_event", (event) => {
        for (const listener of [...this.listeners]) listener(event);
      })
      .then((release) => {
        this.unsubscribe = release;
      })
      .finally(() => {
        this.subscribing = undefined;
      });
    await this.subscribing;
  }

  trackTaskSubmit(eventName: string, tasks: MediaTaskRequest[]): void {
    analyticsManager.track(eventName, { task_meta: tasks.map((task) => ({ type: task.task_type })) });
  }

  private endSubscription(): void {
    const release = this.unsubscribe;
    this.unsubscribe = undefined;
    release?.();
  }
}
