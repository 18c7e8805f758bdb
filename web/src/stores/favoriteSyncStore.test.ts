import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { removeDesktopAuthItem, setDesktopAuthItem } from "@/auth/desktopAuthStore";
import type { FavoriteCommandItem } from "@/bridge/types";
import { errorText } from "@/lib/errorText";
import { FakeShell } from "@/test/fakeShell";

const api = vi.hoisted(() => ({ base: "http://127.0.0.1:9999" }));
vi.mock("@/lib/apiBase", () => ({
  get apiBaseUrl() {
    return api.base;
  },
}));

const { useFavoriteSyncStore, pullRemoteFavorites, FAVORITE_SYNC_MAX_PULL_PAGES } = await import("./favoriteSyncStore");

type Reply = { status?: number; body?: unknown; raw?: string; throws?: string };
type Route = (body: Record<string, unknown>) => Reply;

let shell: FakeShell;
let pending: FavoriteCommandItem[];
let cursor: number;
let routes: Record<string, Route>;
let requests: { path: string; body: Record<string, unknown>; headers: Record<string, string>; credentials?: string }[];

const row = (over: Partial<FavoriteCommandItem>): FavoriteCommandItem => ({
  id: "f1",
  title: "t",
  description: null,
  command: "ffmpeg -i a b",
  createdAt: 1,
  updatedAt: 2,
  deletedAt: null,
  syncState: "pending_upsert",
  serverVersion: null,
  updatedByDeviceId: null,
  ...over,
});
const ok = (data: unknown): Reply => ({ body: { code: 0, message: "success", data } });
const noChanges: Route = () => ok({ changes: [], has_more: false });

beforeEach(() => {
  vi.useFakeTimers();
  api.base = "http://127.0.0.1:9999";
  pending = [];
  cursor = 0;
  requests = [];
  routes = { "/api/app/favorite/commands/changes": noChanges, "/api/app/favorite/commands/upsert": () => ok({}) };
  shell = FakeShell.install()
    .handle("get_device_id", () => "dev-1")
    .handle("list_pending_favorite_command_sync", () => pending)
    .handle("mark_favorite_commands_synced", (args) => (args.input as { acks: unknown[] }).acks.length)
    .handle("apply_remote_favorite_command_changes", (args) => (args.input as { items: unknown[] }).items.length)
    .handle("get_favorite_command_sync_cursor", () => cursor)
    .handle("set_favorite_command_sync_cursor", (args) => {
      cursor = (args.input as { cursor: number }).cursor;
      return null;
    });
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      const path = url.slice(api.base.length);
      const body = JSON.parse(String(init.body)) as Record<string, unknown>;
      requests.push({ path, body, headers: init.headers as Record<string, string>, credentials: init.credentials });
      const reply = routes[path]?.(body) ?? { status: 404 };
      if (reply.throws) throw new TypeError(reply.throws);
      const status = reply.status ?? 200;
      return new Response(reply.raw ?? (reply.body === undefined ? "not json" : JSON.stringify(reply.body)), { status });
    }),
  );
  setDesktopAuthItem("auth:desktop:access_token", "tok-1");
  useFavoriteSyncStore.getState().resetSyncState();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  FakeShell.uninstall();
  removeDesktopAuthItem("auth:desktop:access_token");
  removeDesktopAuthItem("auth:desktop:id_token");
});

const sync = () => useFavoriteSyncStore.getState().syncNow();
const acksSent = () => shell.callsOf("mark_favorite_commands_synced").map((a) => (a.input as { acks: unknown[] }).acks);

describe("server requests", () => {
  it.each([
    // The store keeps the failure's message, which the page shows in the toast and the hover text.
    ["HTTP 500", { status: 500 }, 5, "favorite sync request failed: 500"],
    ["a network failure", { throws: "Failed to fetch" }, 5, "Failed to fetch"],
    ["a body that is not JSON", { status: 200 }, 5, "is not valid JSON"],
    ["another envelope failure", { body: { code: 7, message: "" } }, 5, "favorite sync api failed"],
    ["HTTP 401", { status: 401 }, 1, "favorite sync request failed: 401"],
    ["HTTP 404", { status: 404 }, 1, "favorite sync request failed: 404"],
    ["an envelope saying no auth", { body: { code: 1, message: "Request has NO AUTH token" } }, 1, "Request has NO AUTH token"],
  ] as [string, Reply, number, string][])("%s is tried %s times", async (_name, reply, attempts, message) => {
    routes["/api/app/favorite/commands/changes"] = () => reply;
    const run = sync();
    const settled = expect(run).rejects.toThrow(message);
    // Waits of 1, 2, 4 and 4 seconds lie between five attempts.
    const seen: number[] = [];
    for (const wait of [0, 1000, 2000, 4000, 4000]) {
      await vi.advanceTimersByTimeAsync(wait);
      seen.push(requests.length);
    }
    await settled;
    expect(seen).toEqual([1, 2, 3, 4, 5].map((n) => Math.min(n, attempts)));
    const { syncError } = useFavoriteSyncStore.getState();
    expect(syncError).toContain(message);
    // The rejection carries the same words for the page's toast.
    expect(errorText(await run.catch((error: unknown) => error))).toBe(syncError);
  });

  it.each([
    ["nested deeper than the channel's limit", "[".repeat(100_000) + "]".repeat(100_000), "JSON nested deeper than 128 levels"],
    ["above 4 MiB", " ".repeat(4 * 1024 * 1024 + 1), "response body larger than 4194304 bytes"],
  ])("a body %s is refused unparsed", async (_name, raw, message) => {
    routes["/api/app/favorite/commands/changes"] = () => ({ raw });
    const run = sync();
    const settled = expect(run).rejects.toThrow(message);
    await vi.advanceTimersByTimeAsync(11_000);
    await settled;
    expect(requests).toHaveLength(5);
  });

  it("waits 1, 2, 4 and 4 seconds between attempts", async () => {
    routes["/api/app/favorite/commands/changes"] = () => ({ status: 503 });
    const times: number[] = [];
    const route = routes["/api/app/favorite/commands/changes"];
    routes["/api/app/favorite/commands/changes"] = (body) => {
      times.push(Date.now());
      return route(body);
    };
    vi.setSystemTime(0);
    const run = useFavoriteSyncStore.getState().syncNow({ silent: true });
    await vi.advanceTimersByTimeAsync(20000);
    await expect(run).resolves.toBeNull();
    expect(times).toEqual([0, 1000, 3000, 7000, 11000]);
  });

  it("posts JSON with credentials and the Bearer token, and says when no API base is set", async () => {
    await sync();
    expect(requests[0]).toMatchObject({
      path: "/api/app/favorite/commands/changes",
      body: { cursor: 0, limit: 200 },
      headers: { "Content-Type": "application/json", Authorization: "Bearer tok-1" },
      credentials: "include",
    });
    api.base = "";
    const run = sync();
    const settled = expect(run).rejects.toThrow("VITE_BASE_API_URL is not configured");
    await vi.advanceTimersByTimeAsync(11000);
    await settled;
    expect(useFavoriteSyncStore.getState().syncError).toBe("VITE_BASE_API_URL is not configured");
  });

  it("a bridge failure ends the run at once with the native side's words", async () => {
    shell.handle("get_device_id", () => {
      throw new Error("device id unreadable");
    });
    await expect(sync()).rejects.toThrow("device id unreadable");
    expect(requests).toEqual([]);
    expect(useFavoriteSyncStore.getState().syncError).toBe("device id unreadable");
  });
});

describe("push", () => {
  it("sends the pending rows and acknowledges what the server accepted, as it was pushed", async () => {
    pending = [
      row({ id: "a", description: "d", serverVersion: 3 }),
      row({ id: "b", updatedAt: 9, deletedAt: 9, syncState: "pending_delete" }),
    ];
    routes["/api/app/favorite/commands/upsert"] = () =>
      ok({
        accepted: [
          { id: "b", version: 4, updated_at: 9, deleted_at: 9, updated_by_device_id: "dev-1" },
          { id: "never-pushed", version: 1 },
        ],
      });
    await expect(sync()).resolves.toEqual({ pushed: 1, pulled: 0 });
    const upsert = requests.find((r) => r.path.endsWith("/upsert"))!;
    expect(JSON.stringify(upsert.body)).toBe(
      JSON.stringify({
        device_id: "dev-1",
        items: [
          { id: "a", title: "t", description: "d", command: "ffmpeg -i a b", created_at: 1, updated_at: 2, deleted_at: null, base_version: 3 },
          { id: "b", title: "t", command: "ffmpeg -i a b", created_at: 1, updated_at: 9, deleted_at: 9, base_version: null },
        ],
      }),
    );
    expect(acksSent()).toEqual([
      [{ id: "b", serverVersion: 4, updatedAt: 9, deletedAt: 9, updatedByDeviceId: "dev-1", pushedUpdatedAt: 9, pushedSyncState: "pending_delete" }],
    ]);
  });

  it.each([
    ["no accepted list", ok({}), 2],
    ["no data", ok(undefined), 2],
    ["an empty accepted list", ok({ accepted: [] }), 0],
  ] as [string, Reply, number][])("%s acknowledges %s rows", async (_name, reply, count) => {
    pending = [row({ id: "a", serverVersion: 2 }), row({ id: "b" })];
    routes["/api/app/favorite/commands/upsert"] = () => reply;
    await expect(sync()).resolves.toEqual({ pushed: count, pulled: 0 });
    if (count === 0) expect(acksSent()).toEqual([]);
    else
      expect(acksSent()[0][0]).toEqual({
        id: "a", serverVersion: 2, updatedAt: 2, deletedAt: null, updatedByDeviceId: null, pushedUpdatedAt: 2, pushedSyncState: "pending_upsert",
      });
  });

  // One unusable ack would make the ledger refuse the whole batch at every later run, and the
  // pull behind it would never run.
  it.each([
    ["a version as text with a blank", { version: "3 " }],
    ["a fractional version", { version: 1.5 }],
    ["a version of 2^63", { version: 2 ** 63 }],
    ["a version past 2^53, already rounded", { version: 2 ** 53 }],
    ["a time of 1e300", { updated_at: 1e300 }],
    ["a negative time past -2^53", { deleted_at: -(2 ** 53) }],
    ["a device id that is not text", { updated_by_device_id: 7 }],
    ["a device id that is a record", { updated_by_device_id: { id: "d" } }],
    ["a version that is a list", { version: [2] }],
    ["an id that is a number", { id: 7 }],
  ])("leaves a row pending when its ack has %s, and still pulls", async (_name, bad) => {
    pending = [row({ id: "good" }), row({ id: "bad" })];
    routes["/api/app/favorite/commands/upsert"] = () =>
      ok({
        accepted: [
          { id: "bad", version: 2, updated_at: 2, deleted_at: null, ...bad },
          { id: "good", version: 2 ** 53 - 1, updated_at: -(2 ** 53 - 1), deleted_at: 0 },
          "not an entry",
        ],
      });
    routes["/api/app/favorite/commands/changes"] = () => ok({ changes: [], next_cursor: 3, has_more: false });
    await expect(sync()).resolves.toEqual({ pushed: 1, pulled: 0 });
    expect(acksSent()).toEqual([
      [{ id: "good", serverVersion: 2 ** 53 - 1, updatedAt: -(2 ** 53 - 1), deletedAt: 0, updatedByDeviceId: null, pushedUpdatedAt: 2, pushedSyncState: "pending_upsert" }],
    ]);
    expect(cursor).toBe(3);
  });

  it("sends nothing when nothing is pending, but still reads the device id", async () => {
    await expect(sync()).resolves.toEqual({ pushed: 0, pulled: 0 });
    expect(requests.map((r) => r.path)).toEqual(["/api/app/favorite/commands/changes"]);
    expect(shell.callsOf("get_device_id")).toHaveLength(1);
  });
});

// The server's integers have one reader: a change entry's time, an ack's version and the next
// cursor take or refuse the same values.
describe("server integers", () => {
  it.each([
    ["a number", 12, 12],
    ["decimal text", "12", 12],
    ["signed text", "+12", 12],
    ["empty text", "", null],
    ["true", true, null],
    ["a list", [7], null],
    ["text with blanks", " 12 ", null],
    ["a fraction", 12.5, null],
    ["exponent text", "1e1", null],
    ["an object", { n: 12 }, null],
  ])("%s is read alike in every road", async (_name, value, read) => {
    cursor = 4;
    pending = [row({ id: "p" })];
    routes["/api/app/favorite/commands/upsert"] = () => ok({ accepted: [{ id: "p", version: value, updated_at: 2 }] });
    routes["/api/app/favorite/commands/changes"] = () =>
      ok({ changes: [{ id: "c", title: "t", command: "c", created_at: 1, updated_at: value }], next_cursor: value, has_more: false });
    await sync();
    const acks = acksSent().flat() as { serverVersion: unknown }[];
    const applied = shell
      .callsOf("apply_remote_favorite_command_changes")
      .flatMap((a) => (a.input as { items: FavoriteCommandItem[] }).items);
    expect({
      ack: acks[0]?.serverVersion ?? null,
      change: applied[0]?.updatedAt ?? null,
      cursor: shell.callsOf("set_favorite_command_sync_cursor").length > 0 ? cursor : null,
    }).toEqual({ ack: read, change: read, cursor: read });
  });
});

describe("pull", () => {
  const page = (data: unknown): Route => () => ok(data);

  it("follows pages, converts entries and moves the cursor only forward", async () => {
    cursor = 5;
    const pages: unknown[] = [
      { changes: [{ id: "s", title: "t", command: "c", created_at: 1, updated_at: "7", server_version: 2, deleted_at: 7 }], next_cursor: "9", has_more: true },
      { changes: [{ id: "n", title: "t", command: "c" }, { title: "no id", command: "c", updated_at: 1 }, { id: "x", title: "t", command: "c", updatedAt: 1.5 }], next_cursor: 3, has_more: true },
    ];
    routes["/api/app/favorite/commands/changes"] = (body) => {
      if (pages.length === 0) return ok({ next_cursor: 12, has_more: false });
      const next = pages.shift() as { next_cursor: unknown };
      // The second page went backwards; the third must still be asked from 9.
      if (next.next_cursor === 3) expect(body.cursor).toBe(9);
      return ok(pages.length === 0 ? { ...next, next_cursor: 10 } : next);
    };
    vi.setSystemTime(123456);
    await expect(sync()).resolves.toEqual({ pushed: 0, pulled: 4 });
    const applied = shell.callsOf("apply_remote_favorite_command_changes").map((a) => (a.input as { items: FavoriteCommandItem[] }).items);
    expect(applied).toEqual([
      [{ id: "s", title: "t", description: null, command: "c", createdAt: 1, updatedAt: 7, deletedAt: 7, syncState: "synced", serverVersion: 2, updatedByDeviceId: null }],
      [{ id: "n", title: "t", description: null, command: "c", createdAt: 123456, updatedAt: 123456, deletedAt: null, syncState: "synced", serverVersion: null, updatedByDeviceId: null }],
    ]);
    expect(shell.callsOf("set_favorite_command_sync_cursor").map((a) => (a.input as { cursor: number }).cursor)).toEqual([9, 10, 12]);
    expect(requests.map((r) => r.body.cursor)).toEqual([5, 9, 10]);
  });

  it("drops entries whose times or versions are not integers a double holds exactly, and moves on", async () => {
    const entry = (over: Record<string, unknown>) => ({ id: "e", title: "t", command: "c", created_at: 1, updated_at: 2, ...over });
    routes["/api/app/favorite/commands/changes"] = page({
      changes: [
        entry({ id: "far", updated_at: 1e300 }),
        entry({ id: "two63", server_version: 2 ** 63 }),
        entry({ id: "text", updated_at: "1e300" }),
        entry({ id: "low", created_at: -(2 ** 63) }),
        entry({ id: "gone", deleted_at: 2 ** 64 }),
        entry({ id: "two53", server_version: 2 ** 53 }),
        entry({ id: "kept", server_version: 2 ** 53 - 1 }),
      ],
      next_cursor: 8,
      has_more: false,
    });
    await expect(sync()).resolves.toEqual({ pushed: 0, pulled: 7 });
    const applied = shell.callsOf("apply_remote_favorite_command_changes").map((a) => (a.input as { items: FavoriteCommandItem[] }).items);
    expect(applied.map((items) => items.map((item) => item.id))).toEqual([["kept"]]);
    expect(cursor).toBe(8);
  });

  // A cursor the ledger would refuse would fail the run after the page was applied, and the
  // next run would apply the same page again.
  it.each([
    ["fractional", 12.5],
    ["fractional text", "12.5"],
    ["2^63", 2 ** 63],
    ["past 2^53", 2 ** 53],
    ["1e300", 1e300],
    ["exponent text", "1e3"],
    ["text past 2^53", "9007199254740993"],
    ["text with blanks", " 9"],
  ])("a next cursor that is %s leaves the cursor where it is", async (_name, next) => {
    cursor = 4;
    routes["/api/app/favorite/commands/changes"] = page({ changes: [{ id: "n", title: "t", command: "c", updated_at: 1 }], next_cursor: next, has_more: false });
    await expect(sync()).resolves.toEqual({ pushed: 0, pulled: 1 });
    expect(shell.callsOf("set_favorite_command_sync_cursor")).toEqual([]);
    expect(cursor).toBe(4);
  });

  it.each([
    ["text", "+9007199254740991", 2 ** 53 - 1],
    ["a number", 2 ** 53 - 1, 2 ** 53 - 1],
  ])("a next cursor as %s up to 2^53 - 1 is stored", async (_name, next, stored) => {
    routes["/api/app/favorite/commands/changes"] = page({ changes: [], next_cursor: next, has_more: false });
    await sync();
    expect(cursor).toBe(stored);
  });

  it.each([
    ["a cursor that is not a number", "later"],
    ["no cursor", undefined],
    ["a cursor that goes back", 1],
  ])("has_more with %s ends the run", async (_name, next) => {
    cursor = 4;
    routes["/api/app/favorite/commands/changes"] = page({ changes: [], next_cursor: next, has_more: true });
    await expect(sync()).rejects.toThrow("favorite sync pull made no progress");
    expect(requests).toHaveLength(1);
    expect(cursor).toBe(4);
  });

  it("reads a bounded number of pages from a server that never stops", async () => {
    routes["/api/app/favorite/commands/changes"] = (body) => ok({ changes: [], next_cursor: Number(body.cursor) + 1, has_more: true });
    await expect(sync()).resolves.toEqual({ pushed: 0, pulled: 0 });
    expect(requests).toHaveLength(FAVORITE_SYNC_MAX_PULL_PAGES);
    expect(cursor).toBe(FAVORITE_SYNC_MAX_PULL_PAGES);
  });

  it("keys the cursor to the account of the stored tokens", async () => {
    const token = (sub: string) => `h.${btoa(JSON.stringify({ sub })).replace(/=+$/, "")}.s`;
    setDesktopAuthItem("auth:desktop:id_token", token("user-7"));
    await pullRemoteFavorites("user-7");
    await sync();
    expect(shell.callsOf("get_favorite_command_sync_cursor").at(-1)).toEqual({ account: "user-7" });
  });
});

describe("syncNow and scheduleSync", () => {
  it("does nothing without a token", async () => {
    removeDesktopAuthItem("auth:desktop:access_token");
    useFavoriteSyncStore.setState({ syncError: "old" });
    await expect(sync()).resolves.toBeNull();
    // Only the sign-in store's own write of the removal reached the native side.
    expect(shell.calls.map((c) => c.cmd).filter((cmd) => !cmd.startsWith("auth_store_"))).toEqual([]);
    expect(requests).toEqual([]);
    expect(useFavoriteSyncStore.getState()).toMatchObject({ syncing: false, lastSyncAt: null, syncError: "old" });
  });

  it("shares one run between callers and records its end", async () => {
    vi.setSystemTime(5000);
    const first = sync();
    const second = useFavoriteSyncStore.getState().syncNow({ silent: true });
    expect(useFavoriteSyncStore.getState().syncing).toBe(true);
    expect(await first).toEqual(await second);
    expect(shell.callsOf("get_device_id")).toHaveLength(1);
    expect(useFavoriteSyncStore.getState()).toMatchObject({ syncing: false, lastSyncAt: 5000, syncError: null });
    await sync();
    expect(shell.callsOf("get_device_id")).toHaveLength(2);
  });

  it("a silent caller that joins a failing run resolves with null; the caller that began it sees the error", async () => {
    routes["/api/app/favorite/commands/changes"] = () => ({ status: 401 });
    const first = sync();
    const failed = expect(first).rejects.toThrow("favorite sync request failed: 401");
    await expect(useFavoriteSyncStore.getState().syncNow({ silent: true })).resolves.toBeNull();
    await failed;
  });

  it("debounces scheduled runs from the last call, never sooner than 300 ms", async () => {
    const runs = () => shell.callsOf("get_device_id").length;
    useFavoriteSyncStore.getState().scheduleSync(100);
    await vi.advanceTimersByTimeAsync(299);
    expect(runs()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(runs()).toBe(1);

    for (let i = 0; i < 3; i++) {
      useFavoriteSyncStore.getState().scheduleSync();
      await vi.advanceTimersByTimeAsync(500);
    }
    expect(runs()).toBe(1);
    await vi.advanceTimersByTimeAsync(699);
    expect(runs()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(runs()).toBe(2);

    useFavoriteSyncStore.getState().scheduleSync();
    useFavoriteSyncStore.getState().resetSyncState();
    await vi.advanceTimersByTimeAsync(5000);
    expect(runs()).toBe(2);
  });

  it("a run in flight at a reset still sets the state when it ends", async () => {
    routes["/api/app/favorite/commands/changes"] = () => ({ status: 500 });
    const run = useFavoriteSyncStore.getState().syncNow({ silent: true });
    useFavoriteSyncStore.getState().resetSyncState();
    expect(useFavoriteSyncStore.getState().syncing).toBe(false);
    await vi.advanceTimersByTimeAsync(11000);
    await expect(run).resolves.toBeNull();
    expect(useFavoriteSyncStore.getState().syncError).toBe("favorite sync request failed: 500");
  });
});
