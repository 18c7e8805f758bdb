import { describe, expect, it } from "vitest";
import { ARGUMENT_MAX_BYTES, argumentRefusal } from "./argumentLimits";

describe("the kernel's argument limits", () => {
  it.each([
    ["a short command", ["ffmpeg", "-i", "a.mp4", "b.mkv"], null],
    ["one argument at the limit with its NUL", ["ffmpeg", "x".repeat(ARGUMENT_MAX_BYTES - 1)], null],
    ["one byte more", ["ffmpeg", "x".repeat(ARGUMENT_MAX_BYTES)], { kind: "one_too_long", index: 1 }],
    // Counted in UTF-8: 65,536 two-byte letters are 128 KiB.
    ["letters of two bytes", ["ffmpeg", "é".repeat(ARGUMENT_MAX_BYTES / 2)], { kind: "one_too_long", index: 1 }],
    ["many arguments under the limit each", ["ffmpeg", ...Array.from({ length: 17 }, () => "x".repeat(ARGUMENT_MAX_BYTES - 1))], { kind: "all_too_long" }],
    ["many short arguments", ["ffmpeg", ...Array.from({ length: 300_000 }, () => "-y")], { kind: "all_too_long" }],
  ])("%s", (_name, argv, refusal) => {
    expect(argumentRefusal(argv)).toEqual(refusal);
  });
});
