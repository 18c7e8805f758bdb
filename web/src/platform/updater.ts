// The updater plugin. `check` hands back a resource id for the pending update; the other
// commands act on it, and the resources module frees it.
import { isRecord, readValue } from "@/bridge/records";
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
// A reply without its resource id offers nothing that could be installed.
export async function check(options: CheckOptions = {}): Promise<UpdateInfo | null> {
  const reply = await invoke("plugin:updater|check", options as Record<string, unknown>);
  if (!isRecord(reply) || typeof reply.rid !== "number" || !Number.isFinite(reply.rid)) return null;
  return {
    rid: reply.rid,
    currentVersion: readValue(reply.currentVersion, "text"),
    version: readValue(reply.version, "text"),
    date: readValue(reply.date, "optionalText") ?? undefined,
    body: readValue(reply.body, "optionalText") ?? undefined,
    rawJson: isRecord(reply.rawJson) ? reply.rawJson : {},
    available: typeof reply.available === "boolean" ? reply.available : undefined,
  };
}

function readDownloadEvent(raw: unknown): DownloadEvent | null {
  if (!isRecord(raw)) return null;
  const data = isRecord(raw.data) ? raw.data : {};
  if (raw.event === "Started") return { event: "Started", data: { contentLength: readValue(data.contentLength, "optionalNumber") ?? undefined } };
  if (raw.event === "Progress") return { event: "Progress", data: { chunkLength: readValue(data.chunkLength, "number") } };
  return raw.event === "Finished" ? { event: "Finished" } : null;
}

async function withProgress(
  cmd: string,
  rid: number,
  onEvent: ((event: DownloadEvent) => void) | undefined,
): Promise<void> {
  if (!onEvent) {
    await invoke(cmd, { rid });
    return;
  }
  const channel = registerCallback((payload) => {
    const event = readDownloadEvent(payload);
    if (event) onEvent(event);
  });
  try {
    await invoke(cmd, { rid, onEvent: channel.id });
  } finally {
    channel.release();
  }
}

export function download(rid: number, onEvent?: (event: DownloadEvent) => void): Promise<void> {
  return withProgress("plugin:updater|download", rid, onEvent);
}

export async function install(rid: number): Promise<void> {
  await invoke("plugin:updater|install", { rid });
}

export function downloadAndInstall(rid: number, onEvent?: (event: DownloadEvent) => void): Promise<void> {
  return withProgress("plugin:updater|download_and_install", rid, onEvent);
}

export async function closeResource(rid: number): Promise<void> {
  await invoke("plugin:resources|close", { rid });
}
