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

export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return channel().invoke(cmd, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

export async function listen<T>(event: string, handler: (event: ShellEvent<T>) => void): Promise<UnlistenFn> {
  const ipc = channel();
  const callback = ipc.transformCallback((payload) => handler(payload as ShellEvent<T>));
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", { event, target: { kind: "Any" }, handler: callback });
  } catch (error) {
    ipc.unregisterCallback(callback);
    throw error;
  }
  return () => {
    ipc.unregisterCallback(callback);
    void invoke("plugin:event|unlisten", { event, eventId }).catch(() => undefined);
  };
}

export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke<void>("plugin:event|emit", { event, payload });
}

// A page callback the native side can call by id (progress channels of long commands).
export function registerCallback(callback: (payload: unknown) => void): { id: number; release: () => void } {
  const ipc = channel();
  const id = ipc.transformCallback(callback);
  return { id, release: () => ipc.unregisterCallback(id) };
}
