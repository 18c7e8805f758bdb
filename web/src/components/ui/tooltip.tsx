import * as React from "react";
import { createPortal } from "react-dom";
import { OutsideText } from "@/components/ui/outside-text";
import type { Drawn } from "@/i18n/shown";
import { mergeClassNames } from "@/lib/utils";

// A tooltip sits on every cell of the lists and on every log row. Closed, it is the trigger
// itself with a few handlers: its provider and root are contexts, not elements, and there is no
// popper or layer per cell, which made each page visit allocate more than the rest of its
// rendering and kept the engine's collector behind. The box is made only while it is open.

export type TooltipSide = "top" | "bottom" | "left" | "right";

// Between trigger and box for the page's text tooltips, so that neither the box nor its arrow
// covers what it explains.
const TEXT_OFFSET = 6;
// Kept free between the box and the window's edges.
const MARGIN = 8;
// Time for the pointer to cross from the trigger into the box (to scroll a long text).
const LEAVE_GRACE_MS = 120;
// Told by a box that opens, to the one open before it.
const OPENED = "ombrix:tooltip-opened";

// How far each key moves a long tooltip's text, as a scrolled box of the web view moves.
const scrollKeys: Record<string, (area: HTMLElement) => number> = {
  ArrowDown: (area) => area.scrollTop + 40,
  ArrowUp: (area) => area.scrollTop - 40,
  PageDown: (area) => area.scrollTop + area.clientHeight * 0.875,
  PageUp: (area) => area.scrollTop - area.clientHeight * 0.875,
  End: (area) => area.scrollHeight - area.clientHeight,
  Home: () => 0,
};

type Placement = { side: TooltipSide; left: number; top: number; arrow: number };

const opposite: Record<TooltipSide, TooltipSide> = { top: "bottom", bottom: "top", left: "right", right: "left" };
const isVertical = (side: TooltipSide) => side === "top" || side === "bottom";

// Room for the box on each side of the trigger, in the box's growing direction.
function room(side: TooltipSide, anchor: DOMRect, offset: number): number {
  switch (side) {
    case "top":
      return anchor.top - offset - MARGIN;
    case "bottom":
      return window.innerHeight - anchor.bottom - offset - MARGIN;
    case "left":
      return anchor.left - offset - MARGIN;
    case "right":
      return window.innerWidth - anchor.right - offset - MARGIN;
  }
}

// The height the text may take: all the room above or below the trigger, or the window's.
const heightRoom = (side: TooltipSide, anchor: DOMRect, offset: number) =>
  Math.max(0, isVertical(side) ? room(side, anchor, offset) : window.innerHeight - 2 * MARGIN);

const clamp = (value: number, low: number, high: number) => Math.max(low, Math.min(value, Math.max(low, high)));

// The side asked for unless the box does not fit there and the other side has more room; the
// box kept inside the window along the trigger.
function place(asked: TooltipSide, anchor: DOMRect, box: { width: number; height: number }, offset: number): Placement {
  const size = isVertical(asked) ? box.height : box.width;
  const fits = (at: TooltipSide) => room(at, anchor, offset);
  const side = fits(asked) < size && fits(opposite[asked]) > fits(asked) ? opposite[asked] : asked;
  if (isVertical(side)) {
    const left = clamp(anchor.left + anchor.width / 2 - box.width / 2, MARGIN, window.innerWidth - MARGIN - box.width);
    const top = side === "top" ? anchor.top - offset - box.height : anchor.bottom + offset;
    return { side, left, top, arrow: clamp(anchor.left + anchor.width / 2 - left, 10, box.width - 10) };
  }
  const top = clamp(anchor.top + anchor.height / 2 - box.height / 2, MARGIN, window.innerHeight - MARGIN - box.height);
  const left = side === "left" ? anchor.left - offset - box.width : anchor.right + offset;
  return { side, left, top, arrow: clamp(anchor.top + anchor.height / 2 - top, 10, box.height - 10) };
}

const samePlace = (a: Placement | null, b: Placement) =>
  a !== null && a.side === b.side && a.left === b.left && a.top === b.top && a.arrow === b.arrow;

type TriggerProps = React.HTMLAttributes<HTMLElement> & { ref?: React.Ref<HTMLElement> };

// The trigger's own handler first; ours unless it prevented the default.
function chain<E extends React.SyntheticEvent>(event: E, theirs: ((event: E) => void) | undefined, ours: (event: E) => void) {
  theirs?.(event);
  if (!event.defaultPrevented) ours(event);
}

function setRef<T>(ref: React.Ref<T> | undefined, value: T | null) {
  if (typeof ref === "function") ref(value);
  else if (ref) (ref as React.RefObject<T | null>).current = value;
}

type TooltipState = {
  open: boolean;
  ask: (open: boolean) => void;
  leaveSoon: () => void;
  stay: () => void;
  triggerRef: React.RefObject<HTMLElement | null>;
  scrollRef: React.RefObject<HTMLDivElement | null>;
  pressed: React.RefObject<boolean>;
  id: string;
};

const DelayContext = React.createContext(0);
const TooltipContext = React.createContext<TooltipState | null>(null);

function useTooltip(part: string): TooltipState {
  const state = React.useContext(TooltipContext);
  if (!state) throw new Error(`${part} must be used within Tooltip`);
  return state;
}

// How long the pointer or the focus rests on a trigger before its box opens. Adds no element.
// Every Tooltip is its own provider, at no delay, so a tooltip opens at once inside any other.
export function TooltipProvider({ delayDuration = 0, children }: { delayDuration?: number; children?: React.ReactNode }) {
  return <DelayContext.Provider value={delayDuration}>{children}</DelayContext.Provider>;
}

export type TooltipProps = {
  children?: React.ReactNode;
  // Given, the caller decides when it shows; it hears what the pointer and the focus ask for.
  open?: boolean;
  defaultOpen?: boolean;
  onOpenChange?: (open: boolean) => void;
};

// One tooltip: its open state and what its trigger and box share. Closed, it adds no element
// and no listener beyond its trigger's own handlers: a tooltip sits on every cell of the lists.
export function Tooltip({ children, open: controlled, defaultOpen = false, onOpenChange }: TooltipProps) {
  const [wanted, setWanted] = React.useState(defaultOpen);
  const open = controlled ?? wanted;
  const triggerRef = React.useRef<HTMLElement | null>(null);
  const scrollRef = React.useRef<HTMLDivElement | null>(null);
  const timer = React.useRef<number | undefined>(undefined);
  const pressed = React.useRef(false);
  const id = React.useId();
  const told = React.useRef(onOpenChange);
  React.useLayoutEffect(() => {
    told.current = onOpenChange;
  });

  const state = React.useMemo<TooltipState>(() => {
    const heard = (next: boolean) => {
      setWanted(next);
      told.current?.(next);
    };
    const ask = (next: boolean) => {
      window.clearTimeout(timer.current);
      heard(next);
    };
    return {
      open,
      ask,
      leaveSoon: () => {
        window.clearTimeout(timer.current);
        timer.current = window.setTimeout(() => heard(false), LEAVE_GRACE_MS);
      },
      stay: () => window.clearTimeout(timer.current),
      triggerRef,
      scrollRef,
      pressed,
      id,
    };
  }, [open, id]);
  React.useEffect(() => () => window.clearTimeout(timer.current), []);

  // Its own provider: it opens without delay, whatever provider it sits in.
  return (
    <TooltipProvider>
      <TooltipContext.Provider value={state}>{children}</TooltipContext.Provider>
    </TooltipProvider>
  );
}

export type TooltipTriggerProps = React.ComponentProps<"button"> & {
  // The trigger is the one child element (which takes a ref and the handlers), not a button.
  asChild?: boolean;
};

// What opens the tooltip: on the pointer and on the focus, and it shuts on leaving, a press or
// Escape. While it holds the focus, the arrow, page, Home and End keys scroll a long text, so
// the end of one is read without a mouse.
export function TooltipTrigger({ asChild = false, children, ...props }: TooltipTriggerProps) {
  const { open, ask, leaveSoon, triggerRef, scrollRef, pressed, id } = useTooltip("TooltipTrigger");

  const scrollByKey = (event: React.KeyboardEvent<HTMLElement>) => {
    const area = scrollRef.current;
    const target = scrollKeys[event.key];
    if (!area || !target || event.altKey || event.ctrlKey || event.metaKey || area.scrollHeight <= area.clientHeight) return;
    event.preventDefault();
    area.scrollTop = Math.min(Math.max(0, target(area)), area.scrollHeight - area.clientHeight);
  };

  const child = asChild && React.isValidElement<TriggerProps>(children) ? children : null;
  const own: TriggerProps = child ? child.props : (props as TriggerProps);
  const handlers: TriggerProps & { "data-slot": string; "data-state": string } = {
    "data-slot": "tooltip-trigger",
    "data-state": open ? "open" : "closed",
    ref: (element: HTMLElement | null) => {
      triggerRef.current = element;
      setRef(own.ref, element);
    },
    // Added to the trigger's own description (a field's hint or error), never in its place.
    "aria-describedby": open ? [own["aria-describedby"], id].filter(Boolean).join(" ") : own["aria-describedby"],
    onPointerEnter: (event: React.PointerEvent<HTMLElement>) =>
      chain(event, own.onPointerEnter, () => {
        if (event.pointerType !== "touch") ask(true);
      }),
    onPointerLeave: (event: React.PointerEvent<HTMLElement>) => chain(event, own.onPointerLeave, leaveSoon),
    onPointerDown: (event: React.PointerEvent<HTMLElement>) =>
      chain(event, own.onPointerDown, () => {
        // A press is no request for the tooltip, nor is the focus it gives.
        pressed.current = true;
        document.addEventListener("pointerup", () => (pressed.current = false), { once: true });
        if (open) ask(false);
      }),
    onFocus: (event: React.FocusEvent<HTMLElement>) =>
      chain(event, own.onFocus, () => {
        if (!pressed.current) ask(true);
      }),
    onBlur: (event: React.FocusEvent<HTMLElement>) => chain(event, own.onBlur, () => ask(false)),
    onClick: (event: React.MouseEvent<HTMLElement>) =>
      chain(event, own.onClick, () => {
        if (open) ask(false);
      }),
    onKeyDown: (event: React.KeyboardEvent<HTMLElement>) => chain(event, own.onKeyDown, scrollByKey),
  };
  if (child) {
    // The child's own slot names it; the trigger's state is told all the same.
    const { "data-slot": _slot, ...rest } = handlers;
    const slot = (child.props as { "data-slot"?: string })["data-slot"] ?? "tooltip-trigger";
    return React.cloneElement(child, { ...rest, "data-slot": slot } as TriggerProps);
  }
  return (
    <button type="button" {...props} {...(handlers as React.ComponentProps<"button">)}>
      {children}
    </button>
  );
}

export type TooltipContentProps = {
  children?: React.ReactNode;
  side?: TooltipSide;
  // Between trigger and box.
  sideOffset?: number;
  className?: string;
};

// The box: made only while open, in a layer of the document's own, bounded by the window, and
// its text scrolls when it is longer.
export function TooltipContent({ children, side = "top", sideOffset = 0, className }: TooltipContentProps) {
  const { open, ask, leaveSoon, stay, triggerRef, scrollRef, id } = useTooltip("TooltipContent");
  if (!open || children === null || children === undefined || children === false) return null;
  return (
    <TooltipBox
      id={id}
      side={side}
      offset={sideOffset}
      anchor={triggerRef}
      scrollRef={scrollRef}
      className={className}
      onStay={stay}
      onLeave={leaveSoon}
      onDismiss={() => ask(false)}
    >
      {children}
    </TooltipBox>
  );
}

export type TextTooltipProps = {
  // The trigger: one element that takes a ref and the tooltip's handlers.
  children: React.ReactElement<TriggerProps>;
  // A text to show whole (as OutsideText draws it), or content of the caller's making.
  text?: Drawn | null;
  content?: React.ReactNode;
  side?: TooltipSide;
  className?: string;
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
};

// The page's tooltip for a text: a bounded box that scrolls, never a native title (which draws
// the whole text in one unbounded box).
export function TextTooltip({ children, text, content, side = "top", className, open, onOpenChange }: TextTooltipProps) {
  const body = content ?? (text ? <OutsideText text={text} /> : null);
  return (
    <Tooltip open={open} onOpenChange={onOpenChange}>
      <TooltipTrigger asChild>{children}</TooltipTrigger>
      <TooltipContent side={side} sideOffset={TEXT_OFFSET} className={mergeClassNames("break-all whitespace-pre-wrap", className)}>
        {body}
      </TooltipContent>
    </Tooltip>
  );
}

type TooltipBoxProps = {
  id: string;
  side: TooltipSide;
  offset: number;
  anchor: React.RefObject<HTMLElement | null>;
  scrollRef: React.RefObject<HTMLDivElement | null>;
  className?: string;
  children: React.ReactNode;
  onStay: () => void;
  onLeave: () => void;
  onDismiss: () => void;
};

function TooltipBox({ id, side, offset, anchor, scrollRef, className, children, onStay, onLeave, onDismiss }: TooltipBoxProps) {
  const boxRef = React.useRef<HTMLDivElement>(null);
  const [placement, setPlacement] = React.useState<Placement | null>(null);
  const dismiss = React.useEffectEvent(onDismiss);

  // Placed before it is painted, and again whenever its text changes.
  React.useLayoutEffect(() => {
    const box = boxRef.current;
    const trigger = anchor.current;
    if (!box || !trigger) return;
    const rect = trigger.getBoundingClientRect();
    const fit = (at: TooltipSide) => {
      box.style.setProperty("--tooltip-available-height", `${heightRoom(at, rect, offset)}px`);
      return place(at, rect, { width: box.offsetWidth, height: box.offsetHeight }, offset);
    };
    let next = fit(side);
    // Flipped: measured again within the room of the side it took.
    if (next.side !== side) next = fit(next.side);
    setPlacement((current) => (samePlace(current, next) ? current : next));
  }, [side, offset, anchor, children]);

  // One tooltip at a time; the box follows nothing: a scroll of what holds the trigger, or a
  // resize, shuts it.
  React.useEffect(() => {
    document.dispatchEvent(new CustomEvent(OPENED, { detail: id }));
    const onOpened = (event: Event) => {
      if ((event as CustomEvent<string>).detail !== id) dismiss();
    };
    const onScroll = (event: Event) => {
      const target = event.target instanceof Node ? event.target : null;
      // Its own text scrolling, or a box beside the trigger, leaves it open.
      if (target && (boxRef.current?.contains(target) || (anchor.current && !target.contains(anchor.current)))) return;
      dismiss();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") dismiss();
    };
    document.addEventListener(OPENED, onOpened);
    window.addEventListener("scroll", onScroll, true);
    window.addEventListener("resize", dismiss);
    document.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("scroll", onScroll, true);
      window.removeEventListener("resize", dismiss);
      document.removeEventListener("keydown", onKey);
      document.removeEventListener(OPENED, onOpened);
    };
  }, [anchor, id]);

  const shownSide = placement?.side ?? side;
  return createPortal(
    <div
      ref={boxRef}
      id={id}
      role="tooltip"
      data-slot="tooltip-content"
      data-side={shownSide}
      data-state="open"
      onPointerEnter={onStay}
      onPointerLeave={onLeave}
      style={{ position: "fixed", left: placement?.left ?? 0, top: placement?.top ?? 0, visibility: placement ? undefined : "hidden" }}
      className={mergeClassNames(
        "bg-foreground text-background max-w-[min(36rem,calc(100vw-2rem))] animate-in fade-in-0 zoom-in-95 data-[side=bottom]:slide-in-from-top-2 data-[side=left]:slide-in-from-right-2 data-[side=right]:slide-in-from-left-2 data-[side=top]:slide-in-from-bottom-2 z-50 w-fit rounded-md px-3 py-1.5 text-xs text-balance",
        className,
      )}
    >
      {/* A long text scrolls inside the tooltip instead of growing it past the window. */}
      <div
        ref={scrollRef}
        data-slot="tooltip-scroll"
        className="max-h-[min(16rem,calc(var(--tooltip-available-height,100vh)-1rem))] overflow-y-auto overscroll-contain"
      >
        {children}
      </div>
      <span
        aria-hidden
        data-slot="tooltip-arrow"
        className="bg-foreground absolute size-2.5 rotate-45 rounded-[2px]"
        style={
          isVertical(shownSide)
            ? { left: (placement?.arrow ?? 0) - 5, [shownSide === "top" ? "bottom" : "top"]: -4 }
            : { top: (placement?.arrow ?? 0) - 5, [shownSide === "left" ? "right" : "left"]: -4 }
        }
      />
    </div>,
    document.body,
  );
}
