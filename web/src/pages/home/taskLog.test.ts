import { describe, expect, it } from "vitest";
import { logEntry, queueLogEntry, withLogEntries, type LogEntry } from "./taskLog";

const entry = (stream: string, line: string, redraw = false): LogEntry =>
  logEntry({ task_id: "t", task_type: "ffmpeg", stream, line, ts: 1, redraw });

describe("the live log", () => {
  it.each<[string, readonly string[], LogEntry[], readonly string[]]>([
    ["appends lines", ["[runner] x"], [entry("stderr", "a"), entry("stdout", "b")], ["[runner] x", "[stderr] a", "[stdout] b"]],
    [
      "draws a redraw over its stream's last line, past the other stream's",
      ["[stderr] frame=1", "[stdout] out"],
      [entry("stderr", "frame=2", true)],
      ["[stderr] frame=2", "[stdout] out"],
    ],
    ["appends a redraw whose stream has no line shown", ["[runner] x"], [entry("stderr", "frame=2", true)], ["[runner] x", "[stderr] frame=2"]],
    [
      "keeps the lines before the progress",
      ["[stderr] Input #0"],
      [entry("stderr", "frame=1"), entry("stderr", "frame=2", true), entry("stderr", "done")],
      ["[stderr] Input #0", "[stderr] frame=2", "[stderr] done"],
    ],
  ])("%s", (_name, lines, entries, expected) => {
    expect(withLogEntries(lines, entries, 500)).toEqual(expected);
  });

  it("keeps a run of redraws to one row, waiting or shown, and the log to its bound", () => {
    const pending: LogEntry[] = [];
    queueLogEntry(pending, entry("stderr", "Input #0"));
    queueLogEntry(pending, entry("stderr", "frame=1"));
    for (let i = 2; i <= 100_000; i++) queueLogEntry(pending, entry("stderr", `frame=${i}`, true));
    expect(pending.map((item) => item.text)).toEqual(["[stderr] Input #0", "[stderr] frame=100000"]);

    let shown = withLogEntries(["[runner] x"], pending, 3);
    expect(shown).toEqual(["[runner] x", "[stderr] Input #0", "[stderr] frame=100000"]);
    // The next frame's redraws land on the same row; the row stays short.
    const later: LogEntry[] = [];
    for (let i = 100_001; i <= 100_010; i++) queueLogEntry(later, entry("stderr", `frame=${i}`, true));
    expect(later).toHaveLength(1);
    shown = withLogEntries(shown, later, 3);
    expect(shown).toEqual(["[runner] x", "[stderr] Input #0", "[stderr] frame=100010"]);
    expect(withLogEntries(shown, [entry("stdout", "a"), entry("stdout", "b")], 3)).toEqual([
      "[stderr] frame=100010",
      "[stdout] a",
      "[stdout] b",
    ]);
  });
});
