import { describe, expect, it } from "vitest";
import { parseInvokeError } from "./BridgeInvokeError";

describe("parseInvokeError", () => {
  it.each([
    {
      name: "join prefix",
      rejection: "[JOIN:download_ffmpeg_version] task 7 panicked  ",
      expected: { code: "JOIN", context: "download_ffmpeg_version", message: "task 7 panicked" },
    },
    {
      name: "plain native text",
      rejection: "ffmpeg version not found",
      expected: { code: "INVOKE_ERROR", context: "cmd", message: "ffmpeg version not found" },
    },
    {
      name: "code without context",
      rejection: "[NET_DOWN] offline",
      expected: { code: "NET_DOWN", context: "cmd", message: "offline" },
    },
    {
      name: "white space and line breaks after the bracket",
      rejection: "[JOIN:x]\n\t rest",
      expected: { code: "JOIN", context: "x", message: "rest" },
    },
    {
      name: "prefix with nothing after it",
      rejection: "[JOIN:x]   ",
      expected: { code: "JOIN", context: "x", message: "[JOIN:x]   " },
    },
    {
      name: "lower-case letter in the code",
      rejection: "[Join:x] rest",
      expected: { code: "INVOKE_ERROR", context: "cmd", message: "[Join:x] rest" },
    },
    {
      name: "digit in the code",
      rejection: "[E1] rest",
      expected: { code: "INVOKE_ERROR", context: "cmd", message: "[E1] rest" },
    },
    {
      name: "white space before the bracket",
      rejection: " [JOIN:x] rest",
      expected: { code: "INVOKE_ERROR", context: "cmd", message: " [JOIN:x] rest" },
    },
    {
      name: "line break in the rest",
      rejection: "[JOIN:x] one\ntwo",
      expected: { code: "INVOKE_ERROR", context: "cmd", message: "[JOIN:x] one\ntwo" },
    },
    {
      name: "empty context",
      rejection: "[JOIN:] rest",
      expected: { code: "INVOKE_ERROR", context: "cmd", message: "[JOIN:] rest" },
    },
    {
      name: "error object with a message",
      rejection: new Error("[DENIED] nope"),
      expected: { code: "DENIED", context: "cmd", message: "nope", originalMessage: "[DENIED] nope" },
    },
    {
      name: "error object with an empty message",
      rejection: Object.assign(new Error(""), { toString: () => "custom text" }),
      expected: { code: "INVOKE_ERROR", context: "cmd", message: "custom text" },
    },
    {
      name: "no value",
      rejection: undefined,
      expected: { code: "INVOKE_ERROR", context: "cmd", message: "Unknown invoke error" },
    },
    {
      name: "a number",
      rejection: 42,
      expected: { code: "INVOKE_ERROR", context: "cmd", message: "42" },
    },
  ])("$name", ({ rejection, expected }) => {
    const error = parseInvokeError(rejection, "cmd");
    expect(error).toBeInstanceOf(Error);
    expect(error.name).toBe("BridgeInvokeError");
    const originalMessage =
      expected.originalMessage ?? (typeof rejection === "string" ? rejection : expected.message);
    expect({ code: error.code, context: error.context, message: error.message, originalMessage: error.originalMessage })
      .toEqual({ code: expected.code, context: expected.context, message: expected.message, originalMessage });
  });
});
