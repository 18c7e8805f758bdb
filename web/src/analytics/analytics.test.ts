import { vi } from "vitest";
import { deferred } from "@/test/deferred";
import { AnalyticsManager, DEVICE_ID_KEY } from "./AnalyticsManager";
import { GoogleAnalyticsProvider } from "./GoogleAnalyticsProvider";
import type { AnalyticsParams, AnalyticsProvider } from "./types";

class RecordingProvider implements AnalyticsProvider {
  readonly name = "recording";
  readonly calls: [string, ...unknown[]][] = [];
  init() {
    this.calls.push(["init"]);
  }
  setContext(context: AnalyticsParams) {
    this.calls.push(["setContext", context]);
  }
  track(event: string, params: AnalyticsParams) {
    this.calls.push(["track", event, params]);
  }
  identify(userId: string, traits: AnalyticsParams) {
    this.calls.push(["identify", userId, traits]);
  }
  reset() {
    this.calls.push(["reset"]);
  }
  tracked(event?: string) {
    return this.calls.filter((c) => c[0] === "track" && (!event || c[1] === event)).map((c) => c[2] as AnalyticsParams);
  }
}

const flush = () => new Promise((r) => setTimeout(r, 0));

function setup(deviceId: Promise<string>) {
  const provider = new RecordingProvider();
  const manager = new AnalyticsManager({ getDeviceId: () => deviceId, createProviders: () => [provider] });
  return { provider, manager };
}

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe("desktop_app_open", () => {
  it("is sent once, after the native id settles, carrying it; the id replaces the stored one", async () => {
    localStorage.setItem(DEVICE_ID_KEY, "stored-id");
    const native = deferred<string>();
    const { provider, manager } = setup(native.promise);
    manager.init();
    manager.track("early");
    expect(provider.tracked("early")[0].device_id).toBe("stored-id");
    await flush();
    expect(provider.tracked("desktop_app_open")).toHaveLength(0);

    const before = Date.now();
    native.resolve("machine-id");
    await flush();
    const opens = provider.tracked("desktop_app_open");
    expect(opens).toHaveLength(1);
    expect(opens[0]).toMatchObject({ device_id: "machine-id", app_version: "0.1.7", entry: "main" });
    expect(opens[0].opened_at).toBeGreaterThanOrEqual(before);
    expect(localStorage.getItem(DEVICE_ID_KEY)).toBe("machine-id");
    expect(provider.calls.filter((c) => c[0] === "setContext").at(-1)![1]).toMatchObject({ device_id: "machine-id" });

    manager.track("later");
    expect(provider.tracked("later")[0].device_id).toBe("machine-id");
    expect(provider.tracked("desktop_app_open")).toHaveLength(1);
  });

  it.each([
    ["fails", () => Promise.reject("sqlite3_step: database is locked")],
    ["answers empty", () => Promise.resolve("")],
    ["throws at once", () => {
      throw new Error("bridge missing");
    }],
  ])("first start, native id %s: the generated id is stored and used", async (_name, getDeviceId) => {
    const provider = new RecordingProvider();
    const manager = new AnalyticsManager({ getDeviceId: getDeviceId as () => Promise<string>, createProviders: () => [provider] });
    manager.init();
    await flush();
    const generated = localStorage.getItem(DEVICE_ID_KEY);
    expect(generated).toMatch(/^[0-9a-f-]{36}$/);
    const opens = provider.tracked("desktop_app_open");
    expect(opens).toHaveLength(1);
    expect(opens[0].device_id).toBe(generated);
  });
});

describe("AnalyticsManager", () => {
  it("reaches no provider before init and lets a parameter override a context field in that event only", async () => {
    const { provider, manager } = setup(Promise.resolve("id-1"));
    manager.track("before");
    manager.identify("u1");
    expect(provider.calls).toEqual([]);
    manager.init();
    await flush();
    manager.track("x", { device_id: "override" });
    manager.track("y");
    expect(provider.tracked("x")[0].device_id).toBe("override");
    expect(provider.tracked("y")[0].device_id).toBe("id-1");
  });

  it("identifies by user id only and forgets it on reset", async () => {
    const { provider, manager } = setup(Promise.resolve("id-1"));
    manager.init();
    await flush();
    manager.identify("user-42", { email: "a@b.example", name: "Ann" });
    const identify = provider.calls.find((c) => c[0] === "identify")!;
    expect(identify).toEqual(["identify", "user-42", { device_id: "id-1", app_version: "0.1.7", user_id: "user-42" }]);
    expect(JSON.stringify(provider.calls)).not.toMatch(/a@b\.example|Ann/);
    manager.track("with");
    expect(provider.tracked("with")[0].user_id).toBe("user-42");
    manager.reset();
    manager.track("without");
    expect(provider.tracked("without")[0]).not.toHaveProperty("user_id");
  });

  it("keeps going when a provider throws", async () => {
    const good = new RecordingProvider();
    const bad: AnalyticsProvider = {
      name: "bad",
      init: () => {
        throw new Error("x");
      },
      track: () => {
        throw new Error("x");
      },
      identify: () => {},
      reset: () => {},
    };
    const manager = new AnalyticsManager({ getDeviceId: () => Promise.resolve("d"), createProviders: () => [bad, good] });
    expect(() => manager.init()).not.toThrow();
    await flush();
    expect(good.tracked("desktop_app_open")).toHaveLength(1);
  });

  it("default providers: the inactive one warns once and, without a measurement id, no tag is loaded", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const manager = new AnalyticsManager({ getDeviceId: () => Promise.resolve("d") });
    manager.init();
    await flush();
    expect(manager.providers.map((p) => p.name)).toEqual(["inactive", "google-analytics"]);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(document.querySelector("script[src*='gtag']")).toBeNull();
    expect((manager.providers[1] as GoogleAnalyticsProvider).ready).toBe(false);
  });
});

describe("GoogleAnalyticsProvider", () => {
  const commands = () => (window.dataLayer ?? []).map((args) => Array.from(args as ArrayLike<unknown>));

  beforeEach(() => {
    delete window.dataLayer;
    document.body.innerHTML = "";
  });

  it("ignores every call until ready", () => {
    const ga = new GoogleAnalyticsProvider(undefined);
    ga.init();
    ga.track("e", {});
    ga.setContext({ a: 1 });
    ga.reset();
    expect(window.dataLayer).toBeUndefined();
  });

  it("loads the tag once with the id and queues the service's commands", () => {
    const ga = new GoogleAnalyticsProvider("G-TEST123");
    ga.init();
    ga.init();
    const scripts = document.querySelectorAll("script");
    expect(scripts).toHaveLength(1);
    expect(scripts[0].async).toBe(true);
    expect(scripts[0].src).toBe("https://www.googletagmanager.com/gtag/js?id=G-TEST123");
    ga.setContext({ device_id: "d", user_id: undefined });
    ga.track("desktop_app_open", { entry: "main" });
    ga.reset();
    const cmds = commands();
    expect(cmds[0][0]).toBe("js");
    expect(cmds[0][1]).toBeInstanceOf(Date);
    expect(cmds.slice(1)).toEqual([
      ["config", "G-TEST123", { send_page_view: false }],
      ["set", { device_id: "d", user_id: undefined }],
      ["set", "user_properties", { device_id: "d" }],
      ["event", "desktop_app_open", { entry: "main" }],
      ["set", { user_id: undefined }],
      ["set", "user_properties", {}],
    ]);
    // Argument objects, as the tag script expects, not arrays.
    expect(Array.isArray(window.dataLayer![0])).toBe(false);
  });

  it("identify sets the user id with the record handed in", () => {
    const ga = new GoogleAnalyticsProvider("G-X");
    ga.init();
    ga.identify("u", { device_id: "d", app_version: "0.1.7", user_id: "u" });
    expect(commands().slice(2)).toEqual([
      ["set", { device_id: "d", app_version: "0.1.7", user_id: "u" }],
      ["set", "user_properties", { device_id: "d", app_version: "0.1.7", user_id: "u" }],
    ]);
  });
});
