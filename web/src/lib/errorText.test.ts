import { outside } from "@/i18n/shown";
import { describe, expect, it } from "vitest";
import { BridgeInvokeError } from "@/bridge/BridgeInvokeError";
import { errorCode, errorMessage, errorText, ShownFailure } from "./errorText";

describe("errorText", () => {
  const native = new BridgeInvokeError("disk full", "INVOKE_ERROR", "x", "disk full", outside("disk full"));
  // Only text written outside the page for the person reaches it; the page's own failures and
  // the engine's give the caller's words.
  it.each([
    ["a native failure", native, "disk full"],
    ["a native failure wrapped", new Error("download failed: disk full", { cause: native }), "disk full"],
    ["a server's words", new ShownFailure("refused: 500", outside("账号已停用")), "账号已停用"],
    ["a server refusal without words", new ShownFailure("request failed: 500", outside("")), "fallback"],
    ["the page's own error", new Error("target version not found"), "fallback"],
    ["the engine's error", new TypeError("Failed to fetch"), "fallback"],
    ["an error-shaped object", { message: "refused" }, "fallback"],
    ["the channel's bare refusal", "Command x not found", "Command x not found"],
    ["an empty refusal", "", "fallback"],
    ["a thrown number", 42, "fallback"],
    ["null", null, "fallback"],
    ["undefined", undefined, "fallback"],
  ])("%s", (_name, error, shown) => {
    expect(errorText(error, outside("fallback"))).toBe(shown);
  });

  it("gives an empty text without a fallback", () => {
    expect(errorText(new Error("x"))).toBe("");
  });

  it("keeps every failure's own message for the log", () => {
    expect([new Error("target version not found"), "text", 42, null, { message: 7 }].map(errorMessage)).toEqual([
      "target version not found",
      "text",
      "42",
      "",
      "",
    ]);
  });
});

describe("errorCode", () => {
  const bridgeError = new BridgeInvokeError("download canceled", "CANCELLED", "x", "[CANCELLED] download canceled", outside("download canceled"));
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
