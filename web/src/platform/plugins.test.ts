import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "@/test/fakeShell";
import * as deepLink from "./deepLink";
import * as dialog from "./dialog";
import * as event from "./event";
import * as fs from "./fs";
import * as log from "./log";
import * as opener from "./opener";
import * as path from "./path";
import * as process from "./process";
import * as updater from "./updater";

let shell: FakeShell;
beforeEach(() => {
  shell = FakeShell.install();
});
afterEach(() => FakeShell.uninstall());

describe("plugin wrappers", () => {
  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ["deep-link current", () => deepLink.getCurrent(), "plugin:deep-link|get_current", {}],
    ["dialog open", () => dialog.open({ directory: true }), "plugin:dialog|open", { options: { directory: true } }],
    ["emit to a label", () => event.emitTo("main", "e", 1), "plugin:event|emit_to", { target: { kind: "AnyLabel", label: "main" }, event: "e", payload: 1 }],
    ["fs read_dir", () => fs.readDir("/home/u"), "plugin:fs|read_dir", { path: "/home/u", options: undefined }],
    ["fs stat", () => fs.stat("/home/u/a"), "plugin:fs|stat", { path: "/home/u/a", options: undefined }],
    ["open url", () => opener.openUrl("https://example.test"), "plugin:opener|open_url", { url: "https://example.test" }],
    ["reveal a list", () => opener.revealItemsInDir(["/a"]), "plugin:opener|reveal_item_in_dir", { paths: ["/a"] }],
    ["resolve a folder", () => path.downloadDir(), "plugin:path|resolve_directory", { directory: path.BaseDirectory.Download }],
    ["restart", () => process.relaunch(), "plugin:process|restart", {}],
    ["update check", () => updater.check(), "plugin:updater|check", {}],
    ["install update", () => updater.install(4), "plugin:updater|install", { rid: 4 }],
    ["download and install", () => updater.downloadAndInstall(4), "plugin:updater|download_and_install", { rid: 4 }],
    ["close resource", () => updater.closeResource(4), "plugin:resources|close", { rid: 4 }],
  ])("%s", async (_name, call, cmd, args) => {
    await call();
    expect(shell.calls).toEqual([{ cmd, args }]);
  });

  it("hands deep-link event payloads to the handler", async () => {
    const urls = vi.fn();
    await deepLink.onOpenUrl(urls);
    shell.fire("deep-link://new-url", ["ombrix://auth/callback?code=1"]);
    expect(urls).toHaveBeenCalledWith(["ombrix://auth/callback?code=1"]);
  });

  it("routes download progress through a callback released afterwards", async () => {
    const sent: updater.DownloadEvent[] = [
      { event: "Started", data: { contentLength: 10 } },
      { event: "Progress", data: { chunkLength: 10 } },
      { event: "Finished" },
    ];
    let channel = 0;
    shell.handle("plugin:updater|download", (args) => {
      channel = Number(args.onEvent);
      for (const event of sent) shell.call(channel, event);
      return null;
    });
    const received: updater.DownloadEvent[] = [];
    await updater.download(4, (event) => received.push(event));
    expect(received).toEqual(sent);
    expect(shell.call(channel, { event: "Finished" })).toBe(false);
  });
});

describe("log", () => {
  it.each([
    [log.trace, 1],
    [log.debug, 2],
    [log.info, 3],
    [log.warn, 4],
    [log.error, 5],
  ] as const)("writes at level %#", async (write, level) => {
    await write("hello");
    expect(shell.calls[0].cmd).toBe("plugin:log|log");
    expect(shell.calls[0].args).toMatchObject({ level, message: "hello" });
  });

  it("names the caller of the level function as the location", async () => {
    function forwardingFunction() {
      return log.warn("x");
    }
    await forwardingFunction();
    expect(String(shell.calls[0].args.location)).toContain("forwardingFunction");
  });
});
