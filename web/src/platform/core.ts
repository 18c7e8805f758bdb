// The page's side of the desktop shell's channel. Only this folder touches the object
// that the shell injects at document start.

export interface ShellChannel {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(callback: (payload: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __OMBRIX_IPC__?: ShellChannel;
  }
}

export type UnlistenFn = () => void;

export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

function channel(): ShellChannel {
  const ipc = window.__OMBRIX_IPC__;
  if (!ipc) throw new Error("not running inside the desktop shell");
  return ipc;
}

export function isDesktopShell(): boolean {
  return typeof window !== "undefined" && window.__OMBRIX_IPC__ !== undefined;
}

// A reply is typed unknown: what the native side sent is read by the records reader
// (@/bridge/records) before any page or store may use a field of it.
export function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  try {
    return channel().invoke(cmd, args);
  } catch (error) {
    return Promise.reject(error);
  }
}

// An event's payload is typed unknown, as a reply is.
export async function listen(event: string, handler: (event: ShellEvent<unknown>) => void): Promise<UnlistenFn> {
  const ipc = channel();
  const callback = ipc.transformCallback((payload) => handler(payload as ShellEvent<unknown>));
  let eventId: unknown;
  try {
    eventId = await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: callback });
  } catch (error) {
    ipc.unregisterCallback(callback);
    throw error;
  }
  return () => {
    ipc.unregisterCallback(callback);
    void invoke("plugin:event|unlisten", { event, eventId }).catch(() => undefined);
  };
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit", { event, payload });
}

// A page callback the native side can call by id (progress channels of long commands).
export function registerCallback(callback: (payload: unknown) => void): { id: number; release: () => void } {
  const ipc = channel();
  const id = ipc.transformCallback(callback);
  return { id, release: () => ipc.unregisterCallback(id) };
}
