import * as React from "react";
import { cutEnd, cutStart } from "@/lib/textCut";

// Every character of the Unicode property Bidi_Control: the embeddings, overrides and isolates,
// and the invisible strong marks (LRM, RLM, ALM). In a name from outside they only serve to
// disguise it ("evil\u202Egpj.exe" reads "evilexe.jpg"; two RLMs in an isolate turn "jpg.exe"
// into "exe.jpg"), so the page drops them and shows the characters in their stored order.
const DIRECTION_CONTROLS = /\p{Bidi_Control}/gu;

export function withoutDirectionControls(text: string): string {
  return text.replace(DIRECTION_CONTROLS, "");
}

// The longest text the page draws in one piece: the longest the native side sends (a log line of
// 64 KiB and its cut mark) fits whole, and so do a favourite's command and a task's error with
// every one of its lines. Only an older or a foreign row holds more.
export const OUTSIDE_TEXT_MAX = 64 * 1024 + 64;

// Where a text longer than the page draws is cut: "ends" keeps both ends around "…" (what it is
// at the start, FFmpeg's reason at the end), "start" keeps its start (a version's face).
export type OutsideCut = "ends" | "start";

// Outside text as the page shows it: without direction controls, at most max UTF-16 units, cut
// only between whole characters.
export function displayText(text: string | null | undefined, max: number = OUTSIDE_TEXT_MAX, cut: OutsideCut = "ends"): string {
  const plain = withoutDirectionControls(text ?? "");
  if (plain.length <= max) return plain;
  if (cut === "start") return cutStart(plain, max);
  const kept = Math.max(0, max - 1);
  const head = Math.ceil(kept / 2);
  return `${cutStart(plain, head)}…${cutEnd(plain, kept - head)}`;
}

export type OutsideTextProps = Omit<React.ComponentProps<"bdi">, "children"> & {
  text: string | null | undefined;
  max?: number;
  cut?: OutsideCut;
};

// The one way the page draws text that comes from outside (names, paths, commands, versions,
// profiles, native errors, log lines): isolated, so its direction neither runs into nor reorders
// the text around it, and shown as displayText gives it.
export function OutsideText({ text, max, cut, ...props }: OutsideTextProps) {
  return (
    <bdi data-slot="outside-text" {...props}>
      {displayText(text, max, cut)}
    </bdi>
  );
}
