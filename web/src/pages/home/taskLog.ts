// The live log as a terminal leaves it: a line FFmpeg redraws after a carriage return takes
// the place of that stream's line before it, so a run of progress redraws is one row showing
// the last state, never a log full of them.
import type { MediaTaskLogEvent } from "@/bridge/types";
import { logLine } from "./workbench";

export interface LogEntry {
  text: string;
  stream: string;
  redraw: boolean;
}

export function logEntry(payload: MediaTaskLogEvent): LogEntry {
  return { text: logLine(payload), stream: payload.stream, redraw: payload.redraw === true };
}

const streamPrefix = (stream: string) => (stream === "stderr" ? "[stderr] " : "[stdout] ");

// The index of the stream's last line, or -1.
function lastOfStream<T>(items: readonly T[], matches: (item: T) => boolean): number {
  for (let i = items.length - 1; i >= 0; i--) if (matches(items[i])) return i;
  return -1;
}

// Takes an entry into the lines waiting for the next frame: a redraw replaces the waiting line
// of its stream, so what waits never grows with redraws.
export function queueLogEntry(pending: LogEntry[], entry: LogEntry): void {
  if (entry.redraw) {
    const at = lastOfStream(pending, (item) => item.stream === entry.stream);
    if (at >= 0) {
      pending[at] = { ...pending[at], text: entry.text };
      return;
    }
  }
  pending.push(entry);
}

// The shown lines with the waiting ones taken in, the last `limit` kept.
export function withLogEntries(lines: readonly string[], entries: readonly LogEntry[], limit: number): readonly string[] {
  const next = lines.slice();
  for (const entry of entries) {
    const prefix = streamPrefix(entry.stream);
    const at = entry.redraw ? lastOfStream(next, (line) => line.startsWith(prefix)) : -1;
    if (at >= 0) next[at] = entry.text;
    else next.push(entry.text);
  }
  return next.length > limit ? next.slice(next.length - limit) : next;
}
