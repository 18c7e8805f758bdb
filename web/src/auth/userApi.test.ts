import { afterEach, describe, expect, it, vi } from "vitest";
import { getUserInfoApi } from "./userApi";

describe("getUserInfoApi", () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ["nested deeper than the channel's limit", `{"code":0,"data":${"[".repeat(100_000)}${"]".repeat(100_000)}}`, "JSON nested deeper than 128 levels"],
    ["above 4 MiB", `{"code":0,"data":{"name":"${"n".repeat(4 * 1024 * 1024)}"}}`, "response body larger than 4194304 bytes"],
  ])("refuses a profile %s before reading it", async (_name, body, message) => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response(body, { status: 200 })));
    await expect(getUserInfoApi("http://127.0.0.1:9")).rejects.toThrow(message);
  });

  it("reads a profile within the limits", async () => {
    const data = { id: "u1", name: "N", email: "e", tags: [[["deep", "enough"]]] };
    vi.stubGlobal("fetch", vi.fn(async () => new Response(JSON.stringify({ code: 0, data }), { status: 200 })));
    await expect(getUserInfoApi("http://127.0.0.1:9")).resolves.toEqual({ id: "u1", name: "N", email: "e" });
  });
});
