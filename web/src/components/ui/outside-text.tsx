import * as React from "react";

// The explicit embeddings, overrides and isolates (LRE, RLE, PDF, LRO, RLO, LRI, RLI, FSI, PDI).
// In a name from outside they only serve to disguise it ("evil\u202Egpj.exe" reads
// "evilexe.jpg"), so the page drops them and shows the characters in their stored order.
const DIRECTION_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;

export function withoutDirectionControls(text: string): string {
  return text.replace(DIRECTION_CONTROLS, "");
}

// The longest text the page draws in one piece: the longest the native side sends (a log line of
// 64 KiB and its cut mark) fits whole, and so do a favourite's command and a task's error with
// every one of its lines. Only an older or a foreign row holds more.
export const OUTSIDE_TEXT_MAX = 64 * 1024 + 64;

const isHighSurrogate = (unit: string) => /[\uD800-\uDBFF]/.test(unit);
const isLowSurrogate = (unit: string) => /[\uDC00-\uDFFF]/.test(unit);

// Outside text as the page shows it: without direction controls, at most max UTF-16 units. A
// longer text keeps both its ends around "…" (what it is at the start, FFmpeg's reason at the
// end), never half a surrogate pair on either side of the cut.
export function displayText(text: string | null | undefined, max: number = OUTSIDE_TEXT_MAX): string {
  const plain = withoutDirectionControls(text ?? "");
  if (plain.length <= max) return plain;
  const kept = Math.max(0, max - 1);
  let headEnd = Math.ceil(kept / 2);
  let tailStart = plain.length - (kept - headEnd);
  if (headEnd > 0 && isHighSurrogate(plain.charAt(headEnd - 1))) headEnd--;
  if (tailStart < plain.length && isLowSurrogate(plain.charAt(tailStart))) tailStart++;
  return `${plain.slice(0, headEnd)}…${plain.slice(tailStart)}`;
}

export type OutsideTextProps = Omit<React.ComponentProps<"bdi">, "children"> & {
  text: string | null | undefined;
  max?: number;
};

// The one way the page draws text that comes from outside (names, paths, commands, versions,
// profiles, native errors, log lines): isolated, so its direction neither runs into nor reorders
// the text around it, and shown as displayText gives it.
export function OutsideText({ text, max, ...props }: OutsideTextProps) {
  return (
    <bdi data-slot="outside-text" {...props}>
      {displayText(text, max)}
    </bdi>
  );
}
