import { describe, expect, it } from "vitest";
import { readApiBaseUrl } from "./apiBase";

describe("readApiBaseUrl", () => {
  it.each([
    ["the run's base wins over the build's", "http://127.0.0.1:4000/", "https://api.example", "http://127.0.0.1:4000"],
    ["an empty run-time base means none, even when the build names one", "", "https://api.example", ""],
    ["outside the shell the build's base stands", undefined, "https://api.example/v1/", "https://api.example/v1"],
    ["only one final slash goes", undefined, "https://api.example//", "https://api.example/"],
    ["neither names one", undefined, undefined, ""],
    ["a run-time value that is not text is ignored", 42, "https://api.example", "https://api.example"],
  ])("%s", (_name, runTime, buildTime, expected) => {
    expect(readApiBaseUrl(runTime, buildTime)).toBe(expected);
  });
});
