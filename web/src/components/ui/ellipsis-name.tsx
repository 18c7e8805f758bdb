import * as React from "react";
import { mergeClassNames } from "@/lib/utils";

// Counted in user-perceived characters so an emoji or a joined emoji sequence is never
// cut in half.
function characters(text: string): string[] {
  if (typeof Intl !== "undefined" && "Segmenter" in Intl) {
    const segmenter = new Intl.Segmenter(undefined, { granularity: "grapheme" });
    return Array.from(segmenter.segment(text), (s) => s.segment);
  }
  return Array.from(text);
}

export function shortenName(name: string | null | undefined, startCount = 6, endCount = 6): string {
  if (!name) return "";
  const chars = characters(name);
  if (chars.length <= startCount + endCount + 1) return name;
  return `${chars.slice(0, startCount).join("")}...${chars.slice(chars.length - endCount).join("")}`;
}

export type EllipsisNameProps = Omit<React.ComponentProps<"span">, "children"> & {
  name?: string | null;
  startCount?: number;
  endCount?: number;
};

export function EllipsisName({ name, className, startCount = 6, endCount = 6, ...props }: EllipsisNameProps) {
  return (
    <span data-slot="ellipsis-name" title={name ?? ""} className={mergeClassNames("text-sm", className)} {...props}>
      {shortenName(name, startCount, endCount)}
    </span>
  );
}
