import * as React from "react";

// The explicit embeddings, overrides and isolates (LRE, RLE, PDF, LRO, RLO, LRI, RLI, FSI, PDI).
// In a name from outside they only serve to disguise it ("evil\u202Egpj.exe" reads
// "evilexe.jpg"), so the page drops them and shows the characters in their stored order.
const DIRECTION_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;

// Enough for FFmpeg's last lines of an error; a longer text is cut so that drawing it stays cheap.
export const OUTSIDE_TEXT_MAX = 4096;

// Outside text as the page shows it: without direction controls, at most max UTF-16 units
// (never ending in half a surrogate pair), "…" where it was cut.
export function displayText(text: string | null | undefined, max: number = OUTSIDE_TEXT_MAX): string {
  const plain = (text ?? "").replace(DIRECTION_CONTROLS, "");
  if (plain.length <= max) return plain;
  const end = /[\uD800-\uDBFF]/.test(plain.charAt(max - 1)) ? max - 1 : max;
  return `${plain.slice(0, end)}…`;
}

export type OutsideTextProps = Omit<React.ComponentProps<"bdi">, "children"> & {
  text: string | null | undefined;
  max?: number;
};

// Isolated, so its direction neither runs into nor reorders the text around it.
export function OutsideText({ text, max, className, ...props }: OutsideTextProps) {
  return (
    <bdi data-slot="outside-text" className={className} {...props}>
      {displayText(text, max)}
    </bdi>
  );
}
