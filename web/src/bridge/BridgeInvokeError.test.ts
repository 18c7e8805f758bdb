import { outside } from "@/i18n/shown";
import { describe, expect, it } from "vitest";
import { errorText } from "@/lib/errorText";
import { parseInvokeError } from "./BridgeInvokeError";

describe("parseInvokeError", () => {
  // Every rejection becomes an Error named BridgeInvokeError, whatever was thrown.
  function parsed(rejection: unknown) {
    const error = parseInvokeError(rejection, "cmd");
    expect(error).toBeInstanceOf(Error);
    expect(error.name).toBe("BridgeInvokeError");
    return { code: error.code, context: error.context, message: error.message, originalMessage: error.originalMessage };
  }

  it.each([
    ["join prefix", "[JOIN:download_ffmpeg_version] task 7 panicked  ", "JOIN", "download_ffmpeg_version", "task 7 panicked"],
    ["code without context", "[NET_DOWN] offline", "NET_DOWN", "cmd", "offline"],
    ["white space and line breaks after the bracket", "[JOIN:x]\n\t rest", "JOIN", "x", "rest"],
    ["prefix with nothing after it", "[JOIN:x]   ", "JOIN", "x", "[JOIN:x]   "],
  ])("reads the prefix of a text: %s", (_name, rejection, code, context, message) => {
    expect(parsed(rejection)).toEqual({ code, context, message, originalMessage: rejection });
  });

  it.each([
    ["plain native text", "ffmpeg version not found"],
    ["a cancelled download, told by its text", "download canceled"],
    ["an archive that cannot be unpacked", "7z extraction failed: bad header. try a zip/tar.xz source"],
    ["lower-case letter in the code", "[Join:x] rest"],
    ["digit in the code", "[E1] rest"],
    ["white space before the bracket", " [JOIN:x] rest"],
    ["line break in the rest", "[JOIN:x] one\ntwo"],
    ["empty context", "[JOIN:] rest"],
  ])("keeps a text without a valid prefix whole: %s", (_name, rejection) => {
    expect(parsed(rejection)).toEqual({ code: "INVOKE_ERROR", context: "cmd", message: rejection, originalMessage: rejection });
  });

  it.each([
    ["error object with a message", new Error("[DENIED] nope"), "DENIED", "nope", "[DENIED] nope"],
    [
      "error object with an empty message",
      Object.assign(new Error(""), { toString: () => "custom text" }),
      "INVOKE_ERROR",
      "custom text",
      "custom text",
    ],
    ["no value", undefined, "INVOKE_ERROR", "Unknown invoke error", "Unknown invoke error"],
    ["a number", 42, "INVOKE_ERROR", "42", "42"],
  ])("reads what is not a text: %s", (_name, rejection, code, message, originalMessage) => {
    expect(parsed(rejection)).toEqual({ code, context: "cmd", message, originalMessage });
  });

  // What the native side did not write is for the log; the page gives its own words.
  it.each([
    ["a text", "disk full", "disk full"],
    ["a coded text", "[IO] disk full", "disk full"],
    ["an error's message", new Error("nope"), "nope"],
    ["no value", undefined, "fallback"],
    ["an object", { a: 1 }, "fallback"],
    ["a number", 42, "fallback"],
  ])("shows %s as the page's text", (_name, rejection, shown) => {
    expect(errorText(parseInvokeError(rejection, "cmd"), outside("fallback"))).toBe(shown);
  });
});
