// One subscription to the web view's file drags for the whole front end, handed to every
// registered callback in registration order.
import { webviewDragDrop, type DragDropEvent, type DragDropPosition } from "@/platform/dragDrop";

export interface DragDropCallbackEvent {
  type: "enter" | "over" | "drop" | "leave" | "cancel";
  paths?: string[];
  // Dropped files whose names are no text (as far as they can be shown): no command can name them.
  unreadable?: string[];
  position?: DragDropPosition;
}

export type DragDropCallback = (event: DragDropCallbackEvent) => void;

export interface DragDropState {
  isListening: boolean;
  isDragging: boolean;
  callbackCount: number;
  callbackKeys: string[];
  hasUnlisten: boolean;
}

type Subscribe = (handler: (event: DragDropEvent) => void) => Promise<() => void>;

export class DragDropManager {
  private static instance: DragDropManager | null = null;
  private readonly callbacks = new Map<string, DragDropCallback>();
  private listening = false;
  private dragging = false;
  private unlisten: (() => void) | null = null;
  private setup: Promise<void> | null = null;
  private debug = false;

  constructor(private readonly subscribe: Subscribe = webviewDragDrop) {}

  static getInstance(): DragDropManager {
    DragDropManager.instance ??= new DragDropManager();
    return DragDropManager.instance;
  }

  register(key: string, callback: DragDropCallback): () => void {
    this.callbacks.set(key, callback);
    this.log("register", key);
    if (!this.listening) void this.startListening();
    return () => {
      this.callbacks.delete(key);
      this.log("unregister", key);
      if (this.callbacks.size === 0) this.stopListening();
    };
  }

  async startListening(): Promise<void> {
    if (this.listening) return;
    if (this.setup) return this.setup;
    this.setup = (async () => {
      if (this.unlisten) {
        try {
          this.unlisten();
        } catch (error) {
          console.warn("[DragDropManager] Failed to end the old subscription", error);
        }
        this.unlisten = null;
      }
      try {
        const release = await this.subscribe((event) => this.handle(event));
        // Everyone left while the subscription was being made.
        if (this.callbacks.size === 0) {
          release();
          return;
        }
        this.unlisten = release;
        this.listening = true;
        this.log("listening");
      } catch (error) {
        console.error("[DragDropManager] Failed to listen for drag and drop", error);
        this.listening = false;
      }
    })().finally(() => {
      this.setup = null;
    });
    return this.setup;
  }

  stopListening(): void {
    const wasListening = this.listening;
    this.listening = false;
    this.dragging = false;
    if (wasListening && this.unlisten) {
      const release = this.unlisten;
      this.unlisten = null;
      try {
        release();
      } catch (error) {
        console.error("[DragDropManager] Failed to stop listening", error);
      }
    }
    this.log("stopped");
  }

  cleanup(): void {
    this.stopListening();
    this.callbacks.clear();
  }

  getIsDragging(): boolean {
    return this.dragging;
  }

  getState(): DragDropState {
    return {
      isListening: this.listening,
      isDragging: this.dragging,
      callbackCount: this.callbacks.size,
      callbackKeys: [...this.callbacks.keys()],
      hasUnlisten: this.unlisten !== null,
    };
  }

  setDebug(on: boolean): void {
    this.debug = on;
  }

  private handle(event: DragDropEvent): void {
    if (!this.listening) return;
    this.dragging = event.type === "enter" || event.type === "over";
    this.log("event", event.type);
    const payload: DragDropCallbackEvent = { type: event.type };
    if ("paths" in event && Array.isArray(event.paths)) payload.paths = event.paths;
    if ("unreadable" in event && event.unreadable.length) payload.unreadable = event.unreadable;
    if ("position" in event && event.position) payload.position = event.position;
    for (const [key, callback] of [...this.callbacks]) {
      try {
        callback(payload);
      } catch (error) {
        console.error("[DragDropManager] Error in callback", key, error);
      }
    }
  }

  private log(...args: unknown[]): void {
    if (this.debug) console.debug("[DragDropManager]", ...args);
  }
}
