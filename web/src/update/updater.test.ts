import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ReactNode } from "react";
import { OUTSIDE_TEXT_MAX } from "@/components/ui/outside-text";
import { FakeShell } from "@/test/fakeShell";
import { checkForUpdates, fetchLatestRelease, NO_RELEASE_SERVER_TEXT } from "./updater";

const state = vi.hoisted(() => ({ base: "http://127.0.0.1:9", toasts: [] as string[] }));
vi.mock("@/lib/apiBase", () => ({
  get apiBaseUrl() {
    return state.base;
  },
}));
vi.mock("@/i18n/i18n", async () => {
  const { createTestI18n } = await import("@/test/shellI18n");
  return { i18n: await createTestI18n("en") };
});
vi.mock("sonner", async () => {
  const { textOf } = await import("@/test/recordedToasts");
  const toast = (title: ReactNode, options: { description?: ReactNode; duration?: number }) =>
    state.toasts.push(`offer:${textOf(title)}|${textOf(options.description)}|${options.duration}`);
  toast.loading = (text: ReactNode) => {
    state.toasts.push(`loading:${textOf(text)}`);
    return "t1";
  };
  toast.error = (text: ReactNode, options: { id: string; description: ReactNode }) =>
    state.toasts.push(`error:${textOf(text)}|${textOf(options.description)}|${options.id}`);
  toast.success = (text: ReactNode, options: { id: string }) => state.toasts.push(`success:${textOf(text)}|${options.id}`);
  return { toast };
});

const forced = { shouldForceUpdate: true, effectiveFailCount: 20, lastSuccessAtMs: null };
const calm = { shouldForceUpdate: false, effectiveFailCount: 3, lastSuccessAtMs: null };
const update = { rid: 7, currentVersion: "0.1.7", version: "0.1.8", rawJson: {}, available: true };

let shell: FakeShell;
let release: unknown;
let order: string[];
let consoleError: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  state.base = "http://127.0.0.1:9";
  state.toasts = [];
  order = [];
  release = { version: "0.1.8", notes: "Faster.", mandatory: false };
  shell = FakeShell.install();
  for (const cmd of ["updater_guard_report_success", "updater_guard_report_failure", "plugin:updater|download_and_install", "plugin:process|restart"])
    shell.handle(cmd, () => {
      order.push(cmd);
      return cmd.startsWith("updater_guard") ? calm : null;
    });
  shell.handle("plugin:updater|check", () => {
    order.push("check");
    return update;
  });
  vi.stubGlobal(
    "fetch",
    vi.fn(async () => {
      order.push("fetch");
      return new Response(JSON.stringify(release), { status: 200 });
    }),
  );
  consoleError = vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(() => {
  FakeShell.uninstall();
  vi.unstubAllGlobals();
  consoleError.mockRestore();
});

describe("checkForUpdates", () => {
  it("does nothing outside the desktop shell", async () => {
    FakeShell.uninstall();
    await checkForUpdates({ enableForceGuard: true });
    expect(order).toEqual([]);
  });

  it("reports a check without an update as a success and shows nothing", async () => {
    shell.handle("plugin:updater|check", () => {
      order.push("check");
      return null;
    });
    await checkForUpdates({ enableForceGuard: true });
    expect(order).toEqual(["check", "updater_guard_report_success"]);
    expect(state.toasts).toEqual([]);
  });

  it.each([
    ["notes and version", { version: "0.1.8", notes: "Faster." }, "offer:New update available 0.1.8|Faster.|15000"],
    ["empty version and notes", { version: "", notes: "" }, "offer:New update available||15000"],
    ["no notes", { version: "0.1.8", notes: null }, "offer:New update available 0.1.8|Click to download and restart.|15000"],
    ["release unreadable", "not json", "offer:New update available|Click to download and restart.|15000"],
    ["a version written as a number", { version: 2, notes: "Faster." }, "offer:New update available 2|Faster.|15000"],
    ["mandatory false", { version: "1", mandatory: false }, "offer:New update available 1|Click to download and restart.|15000"],
    ["mandatory 0", { mandatory: 0 }, "offer:New update available|Click to download and restart.|15000"],
    ["mandatory empty text", { mandatory: "" }, "offer:New update available|Click to download and restart.|15000"],
    // The texts a server writes for no, and values that are no flag at all.
    ...["false", " FALSE ", "0", " 0", {}, [], null].map((mandatory): [string, unknown, string] => [`mandatory ${JSON.stringify(mandatory)}`, { version: "1", mandatory }, "offer:New update available 1|Click to download and restart.|15000"]),
    ["notes that are no text", { version: "1", notes: { text: "x" } }, "offer:New update available 1|Click to download and restart.|15000"],
    ["a version and notes that turn around", { version: "0.1.8\u202E", notes: "\u202Eרשימה" }, "offer:New update available 0.1.8|רשימה|15000"],
    // The notes stop at what the page draws in one piece, keeping their start and their end.
    ["900 KB of notes", { version: "0.1.8", notes: `start ${"n".repeat(900_000)} end` },
      `offer:New update available 0.1.8|start ${"n".repeat(OUTSIDE_TEXT_MAX / 2 - 6)}…${"n".repeat(OUTSIDE_TEXT_MAX / 2 - 5)} end|15000`],
  ])("offers the update (%s), after the success report", async (_name, given, shown) => {
    release = given;
    await checkForUpdates({ enableForceGuard: true });
    expect(order).toEqual(["check", "updater_guard_report_success", "fetch"]);
    expect(state.toasts).toEqual([shown]);
  });

  it.each([true, 1, -2, 0.5, "yes", "true", "no", " "])("installs a mandatory update (%j) at once and restarts", async (mandatory) => {
    release = { version: "0.1.8", mandatory };
    await checkForUpdates({ enableForceGuard: true });
    expect(order).toEqual(["check", "updater_guard_report_success", "fetch", "plugin:updater|download_and_install", "plugin:process|restart"]);
    expect(state.toasts).toEqual(["loading:Updating...", "success:Update success|t1"]);
    expect(shell.calls.find((c) => c.cmd === "plugin:updater|download_and_install")?.args).toEqual({ rid: 7 });
  });

  it("reports a failed mandatory install after the success, and moves to the forced page when the guard says so", async () => {
    release = { mandatory: true };
    shell.handle("plugin:updater|download_and_install", () => Promise.reject("the update package was refused"));
    shell.handle("updater_guard_report_failure", (args) => {
      order.push(`failure:${String(args.reason)}`);
      return forced;
    });
    const onForce = vi.fn();
    await checkForUpdates({ enableForceGuard: true, onForceUpdateRequired: onForce });
    expect(order).toEqual(["check", "updater_guard_report_success", "fetch", "failure:the update package was refused"]);
    expect(state.toasts).toEqual(["loading:Updating...", "error:Update failed|Please try again later.|t1"]);
    expect(onForce).toHaveBeenCalledWith(forced);
    expect(consoleError).not.toHaveBeenCalled();
  });

  it.each([
    ["guard off", {}, false],
    ["gate skipped", { enableForceGuard: true, skipForceGate: true }, false],
    ["guard on", { enableForceGuard: true }, true],
  ])("a failed check with %s", async (_name, options, reported) => {
    shell.handle("plugin:updater|check", () => Promise.reject("Could not fetch a valid release JSON from the remote"));
    await checkForUpdates(options);
    expect(order.includes("updater_guard_report_failure")).toBe(reported);
    expect(consoleError).toHaveBeenCalledWith('Updater check failed:"Could not fetch a valid release JSON from the remote"');
  });

  it("writes the failure value itself, not its message, to the console", async () => {
    shell.handle("plugin:updater|check", () => Promise.reject(Object.assign(new Error("offline"), { code: "NETWORK" })));
    await checkForUpdates();
    expect(consoleError).toHaveBeenCalledWith('Updater check failed:{"code":"NETWORK"}');
  });

  it("skips the check quietly in a build without an update endpoint", async () => {
    state.base = "";
    shell.handle("plugin:updater|check", () => Promise.reject("Updater does not have any endpoints set."));
    const consoleInfo = vi.spyOn(console, "info").mockImplementation(() => undefined);
    await checkForUpdates({ enableForceGuard: true });
    expect(order).toEqual([]);
    expect(shell.callsOf("plugin:updater|check")).toEqual([]);
    expect(consoleError).not.toHaveBeenCalled();
    expect(consoleInfo.mock.calls).toEqual([[NO_RELEASE_SERVER_TEXT]]);
    consoleInfo.mockRestore();
  });
});

describe("fetchLatestRelease", () => {
  it.each([
    [200, '{"version":"1.0.0"}', { version: "1.0.0", notes: null, mandatory: false }],
    [200, '{"version":{"v":1},"notes":7,"mandatory":"true"}', { version: "", notes: "7", mandatory: true }],
    [500, '{"code":1}', null],
    [200, "<html>", null],
    [200, `{"version":"1.0.0","x":${"[".repeat(200)}${"]".repeat(200)}}`, null],
    [200, `{"version":"1.0.0","notes":"${"n".repeat(1024 * 1024)}"}`, null],
  ])("status %i with %.40s", async (status, body, expected) => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response(body, { status })));
    expect(await fetchLatestRelease()).toEqual(expected);
    expect(vi.mocked(fetch)).toHaveBeenCalledWith("http://127.0.0.1:9/api/app/latest", { cache: "no-store" });
  });
});
