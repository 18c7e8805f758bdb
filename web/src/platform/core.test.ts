import { afterEach, describe, expect, it, vi } from "vitest";
import { invoke, isDesktopShell, listen } from "./core";

afterEach(() => {
  delete window.__OMBRIX_IPC__;
});

describe("shell channel", () => {
  it("rejects calls outside the desktop shell", async () => {
    expect(isDesktopShell()).toBe(false);
    await expect(invoke("get_device_id")).rejects.toThrow("not running inside the desktop shell");
  });

  it("subscribes through plugin:event|listen and releases the callback on unlisten", async () => {
    const calls: Array<[string, unknown]> = [];
    const unregister = vi.fn();
    window.__OMBRIX_IPC__ = {
      invoke: async (cmd, args) => {
        calls.push([cmd, args]);
        return 7;
      },
      transformCallback: () => 42,
      unregisterCallback: unregister,
    };
    const unlisten = await listen("single-instance", () => undefined);
    expect(calls[0]).toEqual(["plugin:event|listen", { event: "single-instance", target: { kind: "Any" }, handler: 42 }]);
    unlisten();
    expect(unregister).toHaveBeenCalledWith(42);
    expect(calls[1]).toEqual(["plugin:event|unlisten", { event: "single-instance", eventId: 7 }]);
  });
});
