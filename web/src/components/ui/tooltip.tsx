import * as React from "react";
import * as TooltipPrimitive from "@radix-ui/react-tooltip";
import { OutsideText } from "@/components/ui/outside-text";
import { mergeClassNames } from "@/lib/utils";

export function TooltipProvider({ delayDuration = 0, ...props }: React.ComponentProps<typeof TooltipPrimitive.Provider>) {
  return <TooltipPrimitive.Provider data-slot="tooltip-provider" delayDuration={delayDuration} {...props} />;
}

// Each tooltip carries its own provider so it opens at once wherever it is used.
export function Tooltip(props: React.ComponentProps<typeof TooltipPrimitive.Root>) {
  return (
    <TooltipProvider>
      <TooltipPrimitive.Root data-slot="tooltip" {...props} />
    </TooltipProvider>
  );
}

export function TooltipTrigger(props: React.ComponentProps<typeof TooltipPrimitive.Trigger>) {
  return <TooltipPrimitive.Trigger data-slot="tooltip-trigger" {...props} />;
}

export function TooltipContent({
  className,
  sideOffset = 0,
  children,
  scrollRef,
  ...props
}: React.ComponentProps<typeof TooltipPrimitive.Content> & { scrollRef?: React.Ref<HTMLDivElement> }) {
  return (
    <TooltipPrimitive.Portal>
      <TooltipPrimitive.Content
        data-slot="tooltip-content"
        sideOffset={sideOffset}
        className={mergeClassNames(
          "bg-foreground text-background max-w-[min(36rem,calc(100vw-2rem))] animate-in fade-in-0 zoom-in-95 data-[state=closed]:animate-out data-[state=closed]:fade-out-0 data-[state=closed]:zoom-out-95 data-[side=bottom]:slide-in-from-top-2 data-[side=left]:slide-in-from-right-2 data-[side=right]:slide-in-from-left-2 data-[side=top]:slide-in-from-bottom-2 z-50 w-fit origin-(--radix-tooltip-content-transform-origin) rounded-md px-3 py-1.5 text-xs text-balance",
          className,
        )}
        {...props}
      >
        {/* A long text scrolls inside the tooltip instead of growing it past the window. */}
        <div
          ref={scrollRef}
          data-slot="tooltip-scroll"
          className="max-h-[min(16rem,calc(var(--radix-tooltip-content-available-height,100vh)-1rem))] overflow-y-auto overscroll-contain"
        >
          {children}
        </div>
        <TooltipPrimitive.Arrow className="bg-foreground fill-foreground z-50 size-2.5 translate-y-[calc(-50%_-_2px)] rotate-45 rounded-[2px]" />
      </TooltipPrimitive.Content>
    </TooltipPrimitive.Portal>
  );
}

// How far each key moves a long tooltip's text, as a scrolled box of the web view moves.
const scrollKeys: Record<string, (area: HTMLElement) => number> = {
  ArrowDown: (area) => area.scrollTop + 40,
  ArrowUp: (area) => area.scrollTop - 40,
  PageDown: (area) => area.scrollTop + area.clientHeight * 0.875,
  PageUp: (area) => area.scrollTop - area.clientHeight * 0.875,
  End: (area) => area.scrollHeight - area.clientHeight,
  Home: () => 0,
};

export type TextTooltipProps = Omit<React.ComponentProps<typeof TooltipPrimitive.Root>, "children"> & {
  // The trigger: one element that takes a ref and the tooltip's handlers.
  children: React.ReactElement;
  // Outside text to show whole (as OutsideText draws it), or content of the caller's making.
  text?: string | null;
  content?: React.ReactNode;
  side?: React.ComponentProps<typeof TooltipPrimitive.Content>["side"];
  className?: string;
};

// The one tooltip for a long text: a bounded box that scrolls, never a native title (which draws
// the whole text in one unbounded box). The tooltip opens on the pointer and on the focus of its
// trigger; while the trigger holds the focus, the arrow, page, Home and End keys scroll the text,
// so the end of a long one is read without a mouse.
export function TextTooltip({ children, text, content, side = "top", className, ...root }: TextTooltipProps) {
  const scrollRef = React.useRef<HTMLDivElement>(null);
  const body = content ?? (text ? <OutsideText text={text} /> : null);
  const scrollByKey = (event: React.KeyboardEvent) => {
    const area = scrollRef.current;
    const target = scrollKeys[event.key];
    if (!area || !target || event.altKey || event.ctrlKey || event.metaKey || area.scrollHeight <= area.clientHeight) return;
    event.preventDefault();
    area.scrollTop = Math.min(Math.max(0, target(area)), area.scrollHeight - area.clientHeight);
  };
  return (
    <Tooltip {...root}>
      <TooltipTrigger asChild onKeyDown={scrollByKey}>
        {children}
      </TooltipTrigger>
      {body !== null && (
        <TooltipContent
          side={side}
          // Set off from its trigger, so that neither the box nor its arrow covers what it explains.
          sideOffset={6}
          scrollRef={scrollRef}
          className={mergeClassNames("break-all whitespace-pre-wrap", className)}
        >
          {body}
        </TooltipContent>
      )}
    </Tooltip>
  );
}
