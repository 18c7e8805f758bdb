import { describe, expect, it } from "vitest";
import { BridgeInvokeError } from "@/bridge/BridgeInvokeError";
import { errorCode, errorText } from "./errorText";

describe("errorText", () => {
  it.each([
    ["an error", new Error("disk full"), "disk full", "disk full"],
    ["an error-shaped object", { message: "refused" }, "refused", "refused"],
    ["a thrown text", "Command x not found", "Command x not found", "fallback"],
    ["a thrown number", 42, "42", "fallback"],
    ["an empty message", new Error(""), "fallback", "fallback"],
    ["an object without a message", { code: 1 }, "fallback", "fallback"],
    ["a message that is not text", { message: 7 }, "fallback", "fallback"],
    ["null", null, "fallback", "fallback"],
    ["undefined", undefined, "fallback", "fallback"],
  ])("%s", (_name, error, any, messageOnly) => {
    expect([errorText(error, "fallback"), errorText(error, "fallback", "message")]).toEqual([any, messageOnly]);
  });

  it("gives an empty text without a fallback", () => {
    expect(errorText(null)).toBe("");
  });
});

describe("errorCode", () => {
  const bridgeError = new BridgeInvokeError("download canceled", "CANCELLED", "x", "[CANCELLED] download canceled");
  it.each([
    ["a bridge error", bridgeError, "CANCELLED"],
    ["an error wrapping one", new Error("download failed", { cause: bridgeError }), "CANCELLED"],
    ["two wrappings deep", new Error("a", { cause: new Error("b", { cause: bridgeError }) }), "CANCELLED"],
    ["the outer code first", Object.assign(new Error("a", { cause: bridgeError }), { code: "OUTER" }), "OUTER"],
    ["a plain error", new Error("cancel"), ""],
    ["a thrown text", "[CANCELLED] x", ""],
    ["null", null, ""],
  ])("%s", (_name, error, code) => {
    expect(errorCode(error)).toBe(code);
  });
});
