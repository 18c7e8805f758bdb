// The page's fan-out of native events: one framework listener per event name, however many
// handlers page code subscribes under it, and single-event waits with a time limit.
import { emit as shellEmit, listen as shellListen, type UnlistenFn } from "@/platform/event";

// A payload is typed unknown: the handler hands it to its reader in ./records.
export type EventHandler = (payload: unknown) => void;

export interface WaiterOptions {
  timeoutMs?: number | null;
  filter?: (payload: unknown) => boolean;
  signal?: AbortSignal;
}

export interface EventWaiter {
  promise: Promise<unknown>;
  cancel: () => void;
}

export const DEFAULT_WAIT_MS = 15000;

export class EventHub {
  private readonly eventHandlers = new Map<string, Set<EventHandler>>();
  // Each set as a list, made again only when the set changes: events come by the thousand a
  // frame, subscriptions rarely. A list is never changed in place, so a dispatch under way
  // keeps the handlers it started with.
  private readonly handlerLists = new Map<string, EventHandler[]>();
  private readonly eventUnlisteners = new Map<string, UnlistenFn>();
  // A listener still being set up counts as present, so overlapping first subscriptions share it.
  private readonly pendingListeners = new Map<string, Promise<void>>();
  private disposers: UnlistenFn[] = [];

  async on(eventName: string, handler: EventHandler): Promise<() => void> {
    const name = String(eventName);
    let handlers = this.eventHandlers.get(name);
    if (!handlers) {
      handlers = new Set();
      this.eventHandlers.set(name, handlers);
    }
    handlers.add(handler);
    this.handlerLists.delete(name);
    try {
      await this.ensureListener(name);
    } catch (error) {
      this.forgetHandler(name, handler);
      throw error;
    }
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.forgetHandler(name, handler);
    };
  }

  emit(eventName: string, payload?: unknown): Promise<void> {
    return shellEmit(eventName, payload);
  }

  createEventWaiter(eventName: string, options: WaiterOptions = {}): EventWaiter {
    const timeoutMs = options.timeoutMs ?? DEFAULT_WAIT_MS;
    const { filter, signal } = options;
    const failure = (what: string) => new Error(`Event "${eventName}" ${what}`);

    let settled = false;
    let unsubscribe: (() => void) | undefined;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let onAbort: (() => void) | undefined;
    let resolve!: (payload: unknown) => void;
    let reject!: (error: unknown) => void;
    const promise = new Promise<unknown>((res, rej) => {
      resolve = res;
      reject = rej;
    });

    const settle = (outcome: { payload: unknown } | { error: unknown }) => {
      if (settled) return;
      settled = true;
      if (timer !== undefined) clearTimeout(timer);
      unsubscribe?.();
      if (onAbort) signal?.removeEventListener("abort", onAbort);
      if ("error" in outcome) reject(outcome.error);
      else resolve(outcome.payload);
    };

    this.on(eventName, (payload) => {
      if (filter && !filter(payload)) return;
      settle({ payload });
    }).then(
      (release) => {
        if (settled) {
          release();
          return;
        }
        unsubscribe = release;
        if (signal?.aborted) {
          settle({ error: failure("aborted") });
          return;
        }
        timer = setTimeout(() => settle({ error: failure("timeout") }), timeoutMs);
        if (signal) {
          onAbort = () => settle({ error: failure("aborted") });
          signal.addEventListener("abort", onAbort, { once: true });
        }
      },
      (error) => settle({ error }),
    );

    return { promise, cancel: () => settle({ error: failure("cancelled") }) };
  }

  once(eventName: string, options: WaiterOptions = {}): Promise<unknown> {
    return this.createEventWaiter(eventName, options).promise;
  }

  clear(): void {
    this.eventHandlers.clear();
    this.handlerLists.clear();
    this.eventUnlisteners.clear();
    const disposers = this.disposers;
    this.disposers = [];
    for (const dispose of disposers) dispose();
  }

  private ensureListener(name: string): Promise<void> {
    if (this.eventUnlisteners.has(name)) return Promise.resolve();
    const pending = this.pendingListeners.get(name);
    if (pending) return pending;

    const setup = shellListen(name, (event) => this.dispatch(name, event.payload)).then(
      (release) => {
        this.pendingListeners.delete(name);
        // Everyone left (or `clear` ran) while the listener was being made.
        if (!this.eventHandlers.get(name)?.size) {
          release();
          return;
        }
        this.eventUnlisteners.set(name, release);
        this.disposers.push(release);
      },
      (error) => {
        this.pendingListeners.delete(name);
        throw error;
      },
    );
    this.pendingListeners.set(name, setup);
    return setup;
  }

  private dispatch(name: string, payload: unknown): void {
    let list = this.handlerLists.get(name);
    if (!list) {
      const handlers = this.eventHandlers.get(name);
      if (!handlers) return;
      list = [...handlers];
      this.handlerLists.set(name, list);
    }
    for (let i = 0; i < list.length; i++) {
      const handler = list[i];
      try {
        handler(payload);
      } catch (error) {
        // One failing handler must not starve the others; the error still surfaces as uncaught.
        queueMicrotask(() => {
          throw error;
        });
      }
    }
  }

  private forgetHandler(name: string, handler: EventHandler): void {
    const handlers = this.eventHandlers.get(name);
    if (!handlers) return;
    handlers.delete(handler);
    this.handlerLists.delete(name);
    if (handlers.size > 0) return;
    this.eventHandlers.delete(name);
    const release = this.eventUnlisteners.get(name);
    if (!release) return;
    this.eventUnlisteners.delete(name);
    this.disposers = this.disposers.filter((dispose) => dispose !== release);
    release();
  }
}
