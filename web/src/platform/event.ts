// The event plugin: subscribe, emit to everyone, emit to one target.
import { invoke } from "./core";

export { emit, listen } from "./core";
export type { ShellEvent, UnlistenFn } from "./core";

export type EventTarget =
  | { kind: "Any" }
  | { kind: "AnyLabel"; label: string }
  | { kind: "App" }
  | { kind: "Window"; label: string }
  | { kind: "Webview"; label: string }
  | { kind: "WebviewWindow"; label: string };

export async function emitTo(target: EventTarget | string, event: string, payload?: unknown): Promise<void> {
  const resolved = typeof target === "string" ? { kind: "AnyLabel", label: target } : target;
  await invoke("plugin:event|emit_to", { target: resolved, event, payload });
}
