// A stand-in for the object the desktop shell injects: records every call, answers with
// per-command handlers (rejecting with plain texts, as the native side does) and keeps a
// real listener table for the event plugin.
import type { ShellChannel } from "@/platform/core";

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

export class FakeShell implements ShellChannel {
  readonly calls: RecordedCall[] = [];
  private readonly callbacks = new Map<number, (payload: unknown) => void>();
  private readonly listeners = new Map<number, { event: string; callback: number }>();
  private readonly handlers = new Map<string, CommandHandler>();
  private nextId = 1;

  static install(): FakeShell {
    const shell = new FakeShell();
    window.__OMBRIX_IPC__ = shell;
    return shell;
  }

  static uninstall(): void {
    delete window.__OMBRIX_IPC__;
  }

  handle(cmd: string, handler: CommandHandler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  // Every command not given a handler answers null.
  async invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ cmd, args });
    const handler = this.handlers.get(cmd);
    if (handler) return handler(args);
    switch (cmd) {
      case "plugin:event|listen": {
        const eventId = this.nextId++;
        this.listeners.set(eventId, { event: String(args.event), callback: Number(args.handler) });
        return eventId;
      }
      case "plugin:event|unlisten":
        this.listeners.delete(Number(args.eventId));
        return null;
      case "plugin:event|emit":
        this.fire(String(args.event), args.payload);
        return null;
      default:
        return null;
    }
  }

  transformCallback(callback: (payload: unknown) => void): number {
    const id = this.nextId++;
    this.callbacks.set(id, callback);
    return id;
  }

  unregisterCallback(id: number): void {
    this.callbacks.delete(id);
  }

  // A native call of a page callback by id (progress channels); false when it is released.
  call(id: number, payload: unknown): boolean {
    const callback = this.callbacks.get(id);
    callback?.(payload);
    return callback !== undefined;
  }

  // A native emit: every live listener of the name gets the event envelope.
  fire(event: string, payload: unknown): void {
    for (const [id, listener] of this.listeners) {
      if (listener.event !== event) continue;
      this.callbacks.get(listener.callback)?.({ event, id, payload });
    }
  }

  listenerCount(event: string): number {
    return [...this.listeners.values()].filter((listener) => listener.event === event).length;
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }

  appCalls(): RecordedCall[] {
    return this.calls.filter((call) => !call.cmd.startsWith("plugin:event|"));
  }
}
