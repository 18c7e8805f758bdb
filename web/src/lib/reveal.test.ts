import { BridgeInvokeError } from "@/bridge";
import { revealItemInDir } from "./reveal";

const calls: Record<string, unknown>[] = [];
let answer: (args: Record<string, unknown>) => unknown;

beforeEach(() => {
  calls.length = 0;
  window.__OMBRIX_IPC__ = {
    invoke: async (cmd, args = {}) => {
      expect(cmd).toBe("plugin:opener|reveal_item_in_dir");
      calls.push(args);
      return answer(args);
    },
    transformCallback: () => 0,
    unregisterCallback: () => {},
  };
});
afterEach(() => {
  delete window.__OMBRIX_IPC__;
});

const listFormOnly = (args: Record<string, unknown>) => {
  if (!("paths" in args)) throw "invalid args `paths` for command `reveal_item_in_dir`: command reveal_item_in_dir missing required key paths";
  return null;
};

describe("revealItemInDir", () => {
  it("against a list-form opener makes two calls, path then paths", async () => {
    answer = listFormOnly;
    await revealItemInDir("/tmp/a.zip");
    expect(calls).toEqual([{ path: "/tmp/a.zip" }, { paths: ["/tmp/a.zip"] }]);
  });

  it("against a single-path opener makes one call", async () => {
    answer = () => null;
    await revealItemInDir("/tmp/a.zip");
    expect(calls).toEqual([{ path: "/tmp/a.zip" }]);
  });

  it.each([
    ["a refusal", "Command plugin:opener|reveal_item_in_dir not allowed by ACL"],
    ["only one of the two phrases", "missing required key paths"],
    ["an Error object with another text", new Error("file manager not reachable")],
  ])("passes %s through unchanged without retrying", async (_name, failure) => {
    answer = () => {
      throw failure;
    };
    await expect(revealItemInDir("/x")).rejects.toBe(failure);
    expect(calls).toHaveLength(1);
  });

  it("recognises the phrases in an Error's message and rejects with the second attempt's bridge error", async () => {
    const second = "Failed to reveal: no file manager";
    answer = (args) => {
      if ("path" in args) throw new Error("reveal_item_in_dir: missing required key paths");
      throw second;
    };
    const error = await revealItemInDir("/x").catch((e: unknown) => e);
    expect(calls).toHaveLength(2);
    expect(error).toBeInstanceOf(BridgeInvokeError);
    expect((error as BridgeInvokeError).message).toBe(second);
  });
});

