// Favourite synchronisation with the user's account: push what is pending, then pull what
// other devices changed, page by page from the stored cursor. One run at a time; the local
// ledger decides what is written.
import { create } from "zustand";
import { backendBridge } from "@/bridge/instance";
import { readServerEnvelope } from "@/bridge/envelopes";
import { isRecord, readRecord, readValue, type RecordTable } from "@/bridge/records";
import { remoteFavoriteTable } from "@/bridge/pageRecords";
import type { FavoriteCommandItem, FavoriteCommandSyncAck } from "@/bridge/types";
import { getDesktopAccessToken, getTokenIdentity, hasDesktopAccessToken } from "@/auth/desktopAuthStore";
import { apiBaseUrl } from "@/lib/apiBase";
import { errorCode, errorMessage, errorText, ShownFailure } from "@/lib/errorText";
import { outside } from "@/i18n/shown";
import { readServerJson } from "@/lib/serverReply";

export const FAVORITE_SYNC_PUSH_LIMIT = 1000;
export const FAVORITE_SYNC_PULL_LIMIT = 200;
export const FAVORITE_SYNC_MAX_ATTEMPTS = 5;
export const FAVORITE_SYNC_RETRY_BASE_MS = 1000;
export const FAVORITE_SYNC_DEBOUNCE_MS = 1200;
export const FAVORITE_SYNC_MIN_DELAY_MS = 300;
// A server that keeps saying "more" ends one run after this many pages; the next run goes on
// from the stored cursor.
export const FAVORITE_SYNC_MAX_PULL_PAGES = 500;

const UPSERT_PATH = "/api/app/favorite/commands/upsert";
const CHANGES_PATH = "/api/app/favorite/commands/changes";

export interface FavoriteSyncResult {
  pushed: number;
  pulled: number;
}

export interface FavoriteSyncState {
  syncing: boolean;
  lastSyncAt: number | null;
  syncError: string | null;
  syncNow(options?: { silent?: boolean }): Promise<FavoriteSyncResult | null>;
  scheduleSync(delayMs?: number): void;
  clearSyncError(): void;
  resetSyncState(): void;
}

type Json = Record<string, unknown>;

// A failed sync request, carrying its message for the person to read (a status, the server's
// words, a network or parse failure's own). The code says whether asking again can help.
export class FavoriteSyncError extends ShownFailure {
  constructor(
    message: string,
    readonly code: "CLIENT_STATUS" | "SERVER_STATUS" | "NO_AUTH" | "API" | "NETWORK" | "PARSE" | "CONFIG" | "RUN",
    options?: ErrorOptions,
  ) {
    super(message, outside(message), options);
    this.name = "FavoriteSyncError";
  }
}

// Failures of the engine (fetch, the body reader) as the sync's own, with their message.
async function asSyncFailure<T>(code: "NETWORK" | "PARSE", step: () => Promise<T>): Promise<T> {
  try {
    return await step();
  } catch (error) {
    throw new FavoriteSyncError(errorMessage(error) || SYNC_FAILED, code, { cause: error });
  }
}

const NO_AUTH = /no auth/i;
// The message of a failed run that carries none.
const SYNC_FAILED = "favorite sync failed";
const FINAL_CODES: ReadonlySet<string> = new Set(["CLIENT_STATUS", "NO_AUTH"]);

export function isRetryableSyncError(error: unknown): boolean {
  return !FINAL_CODES.has(errorCode(error));
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

async function attempt(path: string, body: unknown): Promise<unknown> {
  if (apiBaseUrl === "") throw new FavoriteSyncError("VITE_BASE_API_URL is not configured", "CONFIG");
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  const token = getDesktopAccessToken();
  if (token) headers.Authorization = `Bearer ${token}`;
  const response = await asSyncFailure("NETWORK", () =>
    fetch(`${apiBaseUrl}${path}`, { method: "POST", credentials: "include", headers, body: JSON.stringify(body) }),
  );
  if (!response.ok) {
    const code = response.status >= 400 && response.status < 500 ? "CLIENT_STATUS" : "SERVER_STATUS";
    throw new FavoriteSyncError(`favorite sync request failed: ${response.status}`, code);
  }
  const reply = readServerEnvelope(await asSyncFailure("PARSE", () => readServerJson(response)));
  if (reply.code !== 0) {
    const server = reply.message;
    throw new FavoriteSyncError(server || "favorite sync api failed", NO_AUTH.test(server) ? "NO_AUTH" : "API");
  }
  return reply.data;
}

export async function favoriteSyncRequest(path: string, body: unknown): Promise<unknown> {
  for (let attempts = 1; ; attempts++) {
    try {
      return await attempt(path, body);
    } catch (error) {
      if (attempts >= FAVORITE_SYNC_MAX_ATTEMPTS || !isRetryableSyncError(error)) throw error;
      await sleep(FAVORITE_SYNC_RETRY_BASE_MS * 2 ** Math.min(2, attempts - 1));
    }
  }
}

function pushItem(row: FavoriteCommandItem): Json {
  const item: Json = { id: row.id, title: row.title };
  if (row.description !== null && row.description !== undefined) item.description = row.description;
  item.command = row.command;
  item.created_at = row.createdAt;
  item.updated_at = row.updatedAt;
  item.deleted_at = row.deletedAt ?? null;
  item.base_version = row.serverVersion ?? null;
  return item;
}

const asPushed = (row: FavoriteCommandItem) => ({ pushedUpdatedAt: row.updatedAt, pushedSyncState: row.syncState });

interface AcceptedEntry {
  id: string;
  version: number | null;
  updated_at: number | null;
  deleted_at: number | null;
  updated_by_device_id: string | null;
}

const acceptedTable: RecordTable<AcceptedEntry> = {
  id: { kind: "exactText", key: true },
  version: { kind: "optionalInteger" },
  updated_at: { kind: "optionalInteger" },
  deleted_at: { kind: "optionalInteger" },
  updated_by_device_id: { kind: "optionalExactText" },
};

// The server's values for one pushed row, or null when the ledger could not take them (read
// strictly: one such ack would make it refuse the whole batch, run after run).
function acceptedAck(row: FavoriteCommandItem, entry: AcceptedEntry): FavoriteCommandSyncAck {
  const { version: serverVersion, updated_at: updatedAt, deleted_at: deletedAt, updated_by_device_id: updatedByDeviceId } = entry;
  return { id: row.id, serverVersion, updatedAt, deletedAt, updatedByDeviceId, ...asPushed(row) };
}

export async function pushPendingFavorites(deviceId: string): Promise<number> {
  const rows = await backendBridge.listPendingFavoriteCommandSync(FAVORITE_SYNC_PUSH_LIMIT);
  if (rows.length === 0) return 0;
  const data = await favoriteSyncRequest(UPSERT_PATH, { device_id: deviceId, items: rows.map(pushItem) });
  const accepted = isRecord(data) ? data.accepted : undefined;
  let acks: FavoriteCommandSyncAck[];
  if (Array.isArray(accepted)) {
    // Only what was pushed can be acknowledged, and only as it was pushed. A row whose ack is
    // unusable stays pending and goes again with the next push.
    const pushed = new Map(rows.map((row) => [row.id, row]));
    acks = [];
    for (const raw of accepted as unknown[]) {
      const entry = readRecord(raw, acceptedTable, "strict");
      const row = entry ? pushed.get(entry.id) : undefined;
      if (entry && row) acks.push(acceptedAck(row, entry));
    }
  } else {
    acks = rows.map((row) => ({
      id: row.id,
      serverVersion: row.serverVersion ?? null,
      updatedAt: row.updatedAt,
      deletedAt: row.deletedAt ?? null,
      updatedByDeviceId: row.updatedByDeviceId ?? null,
      ...asPushed(row),
    }));
  }
  if (acks.length === 0) return 0;
  await backendBridge.markFavoriteCommandsSynced(acks);
  return acks.length;
}

const present = (value: unknown) => value !== undefined && value !== null;

// A change entry as the ledger's item, or null when the ledger could not take it (no id,
// times or versions that are not server integers, texts that are not texts): one such entry
// would make the ledger refuse the whole page. The server writes either form of a key; an
// absent time is now.
export function toFavoriteItem(entry: unknown, now: number): FavoriteCommandItem | null {
  if (!isRecord(entry)) return null;
  const field = (camel: string, snake: string) => (present(entry[camel]) ? entry[camel] : entry[snake]);
  const time = (camel: string, snake: string) => field(camel, snake) ?? now;
  const item = readRecord(
    {
      id: entry.id,
      title: entry.title,
      description: entry.description,
      command: entry.command,
      createdAt: time("createdAt", "created_at"),
      updatedAt: time("updatedAt", "updated_at"),
      deletedAt: field("deletedAt", "deleted_at"),
      syncState: field("syncState", "sync_state") ?? "synced",
      serverVersion: field("serverVersion", "server_version"),
      updatedByDeviceId: field("updatedByDeviceId", "updated_by_device_id"),
    },
    remoteFavoriteTable,
    "strict",
  );
  return item !== null && item.id.trim() !== "" ? item : null;
}

// The server's next cursor; the current one when it gave none, or one that is no server
// integer (a fraction, 2^63, "1e3").
function nextCursor(value: unknown, cursor: number): number {
  const next = readValue(value, "optionalInteger");
  return next !== null && next !== 0 ? next : cursor;
}

export async function pullRemoteFavorites(account?: string): Promise<number> {
  let cursor = await backendBridge.getFavoriteCommandSyncCursor(account);
  let pulled = 0;
  for (let page = 0; page < FAVORITE_SYNC_MAX_PULL_PAGES; page++) {
    const reply = await favoriteSyncRequest(CHANGES_PATH, { cursor, limit: FAVORITE_SYNC_PULL_LIMIT });
    const data = isRecord(reply) ? reply : {};
    const changes: unknown[] = Array.isArray(data.changes) ? data.changes : [];
    const now = Date.now();
    const items = changes.map((entry) => toFavoriteItem(entry, now)).filter((item) => item !== null);
    if (items.length > 0) await backendBridge.applyRemoteFavoriteCommandChanges(items);
    pulled += changes.length;
    const next = nextCursor(data.next_cursor, cursor);
    const moved = next > cursor;
    if (moved) {
      await backendBridge.setFavoriteCommandSyncCursor(next, account);
      cursor = next;
    }
    if (data.has_more !== true) return pulled;
    if (!moved) throw new FavoriteSyncError("favorite sync pull made no progress", "API");
  }
  return pulled;
}

export async function runFavoriteSync(): Promise<FavoriteSyncResult> {
  const deviceId = await backendBridge.getDeviceId();
  const pushed = await pushPendingFavorites(deviceId);
  // The cursor belongs to the account it was read for; without an identity it is not tied to one.
  const pulled = await pullRemoteFavorites(getTokenIdentity()?.id);
  return { pushed, pulled };
}

let inFlight: Promise<FavoriteSyncResult> | null = null;
let scheduled: ReturnType<typeof setTimeout> | null = null;

export const useFavoriteSyncStore = create<FavoriteSyncState>()((set, get) => ({
  syncing: false,
  lastSyncAt: null,
  syncError: null,

  syncNow: async (options) => {
    if (!hasDesktopAccessToken()) return null;
    // A silent caller never sees a rejection, also when it joins a run another caller began.
    if (inFlight) return options?.silent ? inFlight.catch(() => null) : inFlight;
    set({ syncing: true, syncError: null });
    const run = runFavoriteSync().then(
      (result) => {
        set({ syncing: false, lastSyncAt: Date.now(), syncError: null });
        return result;
      },
      (error: unknown) => {
        const message = errorMessage(error) || SYNC_FAILED;
        set({ syncing: false, syncError: message });
        // The caller shows the same words: a failure that carries none for the page gets them.
        throw errorText(error) !== "" ? error : new FavoriteSyncError(message, "RUN", { cause: error });
      },
    );
    inFlight = run;
    void run.then(
      () => (inFlight = null),
      () => (inFlight = null),
    );
    if (options?.silent) return run.catch(() => null);
    return run;
  },

  scheduleSync: (delayMs = FAVORITE_SYNC_DEBOUNCE_MS) => {
    if (scheduled !== null) clearTimeout(scheduled);
    scheduled = setTimeout(
      () => {
        scheduled = null;
        void get().syncNow({ silent: true });
      },
      Math.max(FAVORITE_SYNC_MIN_DELAY_MS, delayMs),
    );
  },

  clearSyncError: () => set({ syncError: null }),

  resetSyncState: () => {
    if (scheduled !== null) clearTimeout(scheduled);
    scheduled = null;
    set({ syncing: false, lastSyncAt: null, syncError: null });
  },
}));
