import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readSingleInstance } from "@/bridge/records";
import * as desktopAuth from "@/auth/desktopAuth";
import * as log from "@/platform/log";
import { FakeShell } from "@/test/fakeShell";
import { removeFakeShell } from "@/test/harness";
import { argumentText, forwardConsoleMethod } from "./consoleForwarding";
import { firstCallbackUrl, wireDeepLinks } from "./deepLinks";

let shell: FakeShell;
beforeEach(() => {
  shell = FakeShell.install();
});
afterEach(() => {
  removeFakeShell();
  vi.restoreAllMocks();
});

describe("console forwarding", () => {
  const saved = { ...console };
  afterEach(() => Object.assign(console, saved));

  it.each([
    ["debug", 2],
    ["info", 3],
    ["warn", 4],
    ["error", 5],
  ] as const)("forwards console.%s at level %i after printing", (method, level) => {
    const printed = vi.fn();
    console[method] = printed;
    forwardConsoleMethod(method);
    console[method]("a", { b: 1 });
    expect(printed).toHaveBeenCalledWith("a", { b: 1 });
    expect(shell.callsOf("plugin:log|log")).toEqual([
      { level, message: "a\n[object Object]", location: expect.stringContaining("forwardConsole") },
    ]);
  });

  it("leaves console.log alone", async () => {
    const { installConsoleForwarding } = await import("./consoleForwarding");
    const printed = vi.fn();
    console.log = printed;
    installConsoleForwarding();
    console.log("x");
    expect(printed).toHaveBeenCalledWith("x");
    expect(shell.callsOf("plugin:log|log")).toEqual([]);
  });

  it.each([
    ["text", "t", "t"],
    ["number", 1.5, "1.5"],
    ["error", new TypeError("bad"), "TypeError: bad"],
    ["error without message", new RangeError(""), "RangeError"],
    ["object", { a: 1 }, "[object Object]"],
    ["null", null, ""],
    ["undefined", undefined, ""],
  ])("joins a %s as its plain text", (_name, value, text) => {
    expect(argumentText(value)).toBe(text);
  });

  it("names the forwarding function, not the console call's caller, as the place", () => {
    console.warn = vi.fn();
    forwardConsoleMethod("warn");
    function firstCaller() {
      console.warn("one");
    }
    function secondCaller() {
      console.warn("two");
    }
    firstCaller();
    secondCaller();
    const [one, two] = shell.callsOf("plugin:log|log") as { location: string }[];
    expect(one.location).toContain("forwardConsole");
    expect(two.location).toBe(one.location);
  });

  it("returns normally when the log call fails", async () => {
    shell.handle("plugin:log|log", () => {
      throw "log plugin down";
    });
    const printed = vi.fn();
    console.warn = printed;
    const failures: unknown[] = [];
    // The real log call; the test only watches its promise so that the run stays clean.
    forwardConsoleMethod("warn", (message, options) => {
      const call = log.warn(message, options);
      call.catch((e: unknown) => failures.push(e));
      return call;
    });
    expect(() => console.warn("w")).not.toThrow();
    expect(printed).toHaveBeenCalledWith("w");
    expect(shell.callsOf("plugin:log|log")).toEqual([{ level: 4, message: "w", location: expect.any(String) }]);
    await vi.waitFor(() => expect(failures).toEqual(["log plugin down"]));
  });
});

describe("deep-link wiring", () => {
  const flush = () => new Promise((r) => setTimeout(r, 0));

  it.each([
    { args: ["/usr/bin/ombrix", "ombrix://auth/callback?code=1&state=s", "ombrix://second"], url: "ombrix://auth/callback?code=1&state=s" },
    { args: ["/usr/bin/ombrix", "--flag", "https://x"], url: undefined },
    { args: ["/usr/bin/ombrix", 5, "OMBRIX://upper"], url: "OMBRIX://upper" },
    { args: ["/usr/bin/ombrix", "Ombrix://auth/callback?code=1"], url: "Ombrix://auth/callback?code=1" },
    { args: ["/usr/bin/ombrix", "ombrixx://a", "xombrix://b", "ombrix:/c"], url: undefined },
  ])("picks the first ombrix:// argument of $args", ({ args, url }) => {
    expect(firstCallbackUrl(readSingleInstance({ args, cwd: "" }))).toBe(url);
  });

  it("takes the scheme in every mix of case", () => {
    for (let mask = 0; mask < 64; mask++) {
      const scheme = [..."ombrix"].map((c, i) => (mask & (1 << i) ? c.toUpperCase() : c)).join("");
      expect(firstCallbackUrl({ args: ["/p", `${scheme}://auth/callback`], cwd: "" })).toBe(`${scheme}://auth/callback`);
    }
  });

  it("handles start-up URLs quietly, then event URLs and later instances with error events", async () => {
    const handled: string[] = [];
    vi.spyOn(desktopAuth, "handleDesktopAuthCallback").mockImplementation(async (url) => {
      handled.push(url);
      if (url.includes("bad")) throw new Error("OAuth session expired, please retry");
      return true;
    });
    shell.handle("plugin:deep-link|get_current", () => ["ombrix://start-bad", "ombrix://start-dropped"]);
    const errors: unknown[] = [];
    const onError = (e: Event) => errors.push((e as CustomEvent).detail);
    window.addEventListener("desktop-auth:error", onError);

    await wireDeepLinks();
    expect(handled).toEqual(["ombrix://start-bad"]);
    expect(errors).toEqual([]);

    shell.fire("deep-link://new-url", ["ombrix://e-bad", "ombrix://e-ok"]);
    await flush();
    shell.fire("single-instance", { args: ["/p", "ombrix://i-bad", "ombrix://ignored"], cwd: "/" });
    shell.fire("single-instance", { args: ["/p"], cwd: "/" });
    shell.fire("single-instance", null);
    await flush();
    expect(handled.slice(1)).toEqual(["ombrix://e-bad", "ombrix://e-ok", "ombrix://i-bad"]);
    expect(errors).toEqual([
      { code: "session_expired", message: "登录会话已过期，请重新发起登录" },
      { code: "session_expired", message: "登录会话已过期，请重新发起登录" },
    ]);
    window.removeEventListener("desktop-auth:error", onError);
  });

  it("hears later instances and event URLs while a start-up URL is still being exchanged", async () => {
    const handled: string[] = [];
    let finishStart!: () => void;
    vi.spyOn(desktopAuth, "handleDesktopAuthCallback").mockImplementation((url) => {
      handled.push(url);
      if (url !== "ombrix://start") return Promise.resolve(true);
      return new Promise((resolve) => (finishStart = () => resolve(true)));
    });
    shell.handle("plugin:deep-link|get_current", () => ["ombrix://start"]);

    const wired = wireDeepLinks();
    await vi.waitFor(() => expect(handled).toEqual(["ombrix://start"]));
    shell.fire("single-instance", { args: ["/p", "ombrix://instance"], cwd: "/" });
    shell.fire("deep-link://new-url", ["ombrix://event"]);
    await flush();
    expect(handled).toEqual(["ombrix://start", "ombrix://instance", "ombrix://event"]);
    finishStart();
    await wired;
  });

  it("does nothing outside the desktop shell and ends when a subscription fails", async () => {
    FakeShell.uninstall();
    await expect(wireDeepLinks()).resolves.toBeUndefined();
    shell = FakeShell.install();
    shell.handle("plugin:event|listen", () => {
      throw "Command plugin:event|listen not allowed by ACL";
    });
    const handled: string[] = [];
    vi.spyOn(desktopAuth, "handleDesktopAuthCallback").mockImplementation(async (url) => {
      handled.push(url);
      return true;
    });
    shell.handle("plugin:deep-link|get_current", () => ["ombrix://start"]);
    await expect(wireDeepLinks()).rejects.toBe("Command plugin:event|listen not allowed by ACL");
    // The start-up URL is handled all the same.
    expect(handled).toEqual(["ombrix://start"]);
  });
});
