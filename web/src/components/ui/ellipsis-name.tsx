import { outside } from "@/i18n/shown";
import * as React from "react";
import { withoutDirectionControls } from "@/components/ui/outside-text";
import { TextTooltip } from "@/components/ui/tooltip";
import { firstClusters, lastClusters } from "@/lib/textCut";
import { mergeClassNames } from "@/lib/utils";

// Counted in user-perceived characters, so an emoji or a letter with its marks is never cut in
// half; only the ends of a name are split, so a 1 MiB title costs what a short one does.
export function shortenName(name: string | null | undefined, startCount = 6, endCount = 6): string {
  if (!name) return "";
  if (firstClusters(name, startCount + endCount + 1).whole) return name;
  return `${firstClusters(name, startCount).text}...${lastClusters(name, endCount)}`;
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
  return plain === "" ? label : <TextTooltip text={outside(plain)}>{label}</TextTooltip>;
}
