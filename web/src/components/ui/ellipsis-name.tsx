import * as React from "react";
import { withoutDirectionControls } from "@/components/ui/outside-text";
import { TextTooltip } from "@/components/ui/tooltip";
import { mergeClassNames } from "@/lib/utils";

// Counted in user-perceived characters so an emoji or a joined emoji sequence is never
// cut in half.
// One segmenter for every name: making one resolves the locale, which costs more than a short
// name's split.
const segmenter =
  typeof Intl !== "undefined" && "Segmenter" in Intl ? new Intl.Segmenter(undefined, { granularity: "grapheme" }) : null;

function characters(text: string): string[] {
  return segmenter ? Array.from(segmenter.segment(text), (s) => s.segment) : Array.from(text);
}

// Code units a user-perceived character is taken to span at most (joined emoji sequences run to
// a dozen or so). Only the ends of a name are shown, so no more than this many units per shown
// character is split: splitting a whole 1 MiB title froze the page.
const CHARACTER_UNITS = 32;

export function shortenName(name: string | null | undefined, startCount = 6, endCount = 6): string {
  if (!name) return "";
  const span = (startCount + endCount + 2) * CHARACTER_UNITS;
  if (name.length <= span) {
    const chars = characters(name);
    if (chars.length <= startCount + endCount + 1) return name;
    return `${chars.slice(0, startCount).join("")}...${chars.slice(chars.length - endCount).join("")}`;
  }
  // The last character of the head and the first of the tail may be cut: neither is shown.
  const head = characters(name.slice(0, (startCount + 1) * CHARACTER_UNITS));
  const tail = characters(name.slice(name.length - (endCount + 1) * CHARACTER_UNITS));
  return `${head.slice(0, Math.min(startCount, head.length - 1)).join("")}...${tail.slice(Math.max(1, tail.length - endCount)).join("")}`;
}

export type EllipsisNameProps = Omit<React.ComponentProps<"bdi">, "children"> & {
  name?: string | null;
  startCount?: number;
  endCount?: number;
};

// An outside name shortened from its real ends, isolated as OutsideText is and without its
// direction controls; the whole name is its hover text, in the bounded tooltip. A shortened
// name is reached with Tab as well: focused, it opens the tooltip, which it names as its
// description, so the keyboard and a screen reader get the whole of it too.
export function EllipsisName({ name, className, startCount = 6, endCount = 6, ...props }: EllipsisNameProps) {
  const plain = React.useMemo(() => withoutDirectionControls(name ?? ""), [name]);
  const shown = React.useMemo(() => shortenName(plain, startCount, endCount), [plain, startCount, endCount]);
  const shortened = shown !== plain;
  const label = (
    <bdi
      data-slot="ellipsis-name"
      tabIndex={shortened ? 0 : undefined}
      className={mergeClassNames(
        "text-sm",
        shortened && "rounded-sm outline-none focus-visible:ring-2 focus-visible:ring-ring/50",
        className,
      )}
      {...props}
    >
      {shown}
    </bdi>
  );
  return plain === "" ? label : <TextTooltip text={plain}>{label}</TextTooltip>;
}
