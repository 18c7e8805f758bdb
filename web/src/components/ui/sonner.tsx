import type * as React from "react";
import { useEffect, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Toaster as Sonner, toast as sonnerToast, type ExternalToast, type ToasterProps } from "sonner";
import { Fixed } from "@/components/ui/fixed-text";
import { OutsideText } from "@/components/ui/outside-text";
import { isFixedText, type FixedText } from "@/i18n/fixedTexts";
import type { Drawn } from "@/i18n/shown";

// A toast's title and description scroll inside a bounded height, so a long text (a native
// error, release notes) never grows the toast past the window or pushes its button out of it.
const bounded = "max-h-[min(10rem,35vh)] overflow-y-auto overscroll-contain break-words whitespace-pre-wrap";

type Shown = Extract<ReturnType<typeof sonnerToast.getToasts>[number], { title?: unknown }>;

// The same toast with another time, raised by its own kind: the plain call resets the kind,
// which would draw an error as a plain toast and let a loading one time out.
function reraise(shown: Shown, duration: number | undefined) {
  const raise =
    shown.type === "success" || shown.type === "info" || shown.type === "warning" || shown.type === "error" || shown.type === "loading"
      ? sonnerToast[shown.type]
      : sonnerToast;
  raise(shown.title as ReactNode, { id: shown.id, duration });
}

// A toast's own timer runs on while the keyboard is on it (the library pauses for the pointer
// alone): while the focus is in the toast area, every toast there waits, and gets its time back
// once the focus has left. Returns its removal.
function holdWhileFocused(): () => void {
  const held = new Map<string | number, number | undefined>();
  const inToaster = (node: EventTarget | null) => node instanceof Element && node.closest("[data-sonner-toaster]") !== null;
  const onFocusIn = (event: FocusEvent) => {
    if (!inToaster(event.target)) return;
    for (const shown of sonnerToast.getToasts()) {
      if (held.has(shown.id) || !("title" in shown) || shown.duration === Infinity) continue;
      held.set(shown.id, shown.duration);
      reraise(shown, Infinity);
    }
  };
  const onFocusOut = (event: FocusEvent) => {
    if (inToaster(event.relatedTarget)) return;
    // Those that went meanwhile stay gone.
    for (const shown of sonnerToast.getToasts()) {
      if (held.has(shown.id) && "title" in shown) reraise(shown, held.get(shown.id));
    }
    held.clear();
  };
  document.addEventListener("focusin", onFocusIn, true);
  document.addEventListener("focusout", onFocusOut, true);
  return () => {
    document.removeEventListener("focusin", onFocusIn, true);
    document.removeEventListener("focusout", onFocusOut, true);
  };
}

// The toast area keeps its light look in the dark palette on purpose: it is not bound to
// the theme.
export function Toaster(props: ToasterProps) {
  useEffect(() => holdWhileFocused(), []);
  return (
    <Sonner
      data-slot="toaster"
      position="bottom-right"
      richColors
      theme="light"
      toastOptions={{ classNames: { title: bounded, description: bounded } }}
      {...props}
    />
  );
}

// A toast's text. An outside value (a native error, a name: outside()) is drawn as outside text.
// Words of the page come as a function that translates them (the page's t, useShown), called
// at every draw, so a toast that stays (the start-up notice) follows a language switch: t reads
// the language of the moment. A sentence with outside values in it comes as an element
// (outsideSentence) or from such a function. A bare string is refused by the type checker.
type ToastNode = Drawn | FixedText | React.ReactElement;
export type ToastText = ToastNode | (() => ToastNode);
// A button's label is drawn text too (a fixed text comes as its element, <Fixed>).
type ToastButton = { label: Drawn | React.ReactElement; onClick: (event: React.MouseEvent<HTMLButtonElement, MouseEvent>) => void };
export type ToastOptions = Omit<ExternalToast, "description" | "action" | "cancel"> & { description?: ToastText; action?: ToastButton; cancel?: ToastButton };

export function ToastDrawn({ draw }: { draw: () => ToastNode }) {
  // Subscribes to language switches; the text itself comes from draw.
  useTranslation(undefined, { useSuspense: false });
  return shownNode(draw());
}

// Page code raises toasts through this, never through the library: every title and description
// is isolated and shown as outside text is (bounded, without direction controls).
// A fixed text is drawn in its own language.
const shownNode = (text: ToastNode): ReactNode =>
  typeof text === "string" ? <OutsideText text={text} /> : isFixedText(text) ? <Fixed text={text} /> : text;
const shown = (text: ToastText): ReactNode => (typeof text === "function" ? <ToastDrawn draw={text} /> : shownNode(text));
const withShown = (data?: ToastOptions): ExternalToast | undefined =>
  data && data.description !== undefined ? { ...data, description: shown(data.description) } : (data as ExternalToast | undefined);

type Show = (message: ReactNode, data?: ExternalToast) => string | number;
type Raise = (message: ToastText, data?: ToastOptions) => string | number;
const kind =
  (show: Show): Raise =>
  (message, data) =>
    show(shown(message), withShown(data));

export const toast = Object.assign(kind((message, data) => sonnerToast(message, data)), {
  success: kind((message, data) => sonnerToast.success(message, data)),
  info: kind((message, data) => sonnerToast.info(message, data)),
  warning: kind((message, data) => sonnerToast.warning(message, data)),
  error: kind((message, data) => sonnerToast.error(message, data)),
  loading: kind((message, data) => sonnerToast.loading(message, data)),
  dismiss: (id?: string | number) => sonnerToast.dismiss(id),
});
