// The updater plugin. `check` hands back a resource id for the pending update; the other
// commands act on it, and the resources module frees it.
import { invoke, registerCallback } from "./core";

export interface UpdateInfo {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string;
  body?: string;
  rawJson: Record<string, unknown>;
  available?: boolean;
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface CheckOptions {
  headers?: Record<string, string>;
  timeout?: number;
  proxy?: string;
  target?: string;
  allowDowngrades?: boolean;
}

// Resolves with null when no newer release is offered.
export function check(options: CheckOptions = {}): Promise<UpdateInfo | null> {
  return invoke<UpdateInfo | null>("plugin:updater|check", options as Record<string, unknown>);
}

async function withProgress(
  cmd: string,
  rid: number,
  onEvent: ((event: DownloadEvent) => void) | undefined,
): Promise<void> {
  if (!onEvent) return invoke<void>(cmd, { rid });
  const channel = registerCallback((payload) => onEvent(payload as DownloadEvent));
  try {
    return await invoke<void>(cmd, { rid, onEvent: channel.id });
  } finally {
    channel.release();
  }
}

export function download(rid: number, onEvent?: (event: DownloadEvent) => void): Promise<void> {
  return withProgress("plugin:updater|download", rid, onEvent);
}

export function install(rid: number): Promise<void> {
  return invoke<void>("plugin:updater|install", { rid });
}

export function downloadAndInstall(rid: number, onEvent?: (event: DownloadEvent) => void): Promise<void> {
  return withProgress("plugin:updater|download_and_install", rid, onEvent);
}

export function closeResource(rid: number): Promise<void> {
  return invoke<void>("plugin:resources|close", { rid });
}
