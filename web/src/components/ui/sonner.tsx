import { useEffect, type ReactNode } from "react";
import { Toaster as Sonner, toast as sonnerToast, type ExternalToast, type ToasterProps } from "sonner";
import { displayText } from "@/components/ui/outside-text";

// A toast's title and description scroll inside a bounded height, so a long text (a native
// error, release notes) never grows the toast past the window or pushes its button out of it.
const bounded = "max-h-[min(10rem,35vh)] overflow-y-auto overscroll-contain break-words whitespace-pre-wrap";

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
      sonnerToast(shown.title, { id: shown.id, duration: Infinity });
    }
  };
  const onFocusOut = (event: FocusEvent) => {
    if (inToaster(event.relatedTarget)) return;
    // Those that went meanwhile stay gone.
    for (const shown of sonnerToast.getToasts()) {
      if (held.has(shown.id) && "title" in shown) sonnerToast(shown.title, { id: shown.id, duration: held.get(shown.id) });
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

// Page code raises toasts through this, never through the library: a text may carry a native
// error or a name from outside, so it is shown as outside text is (bounded, without direction
// controls). A sentence with an outside value in it comes as a node (outsideSentence).
const shown = (message: ReactNode): ReactNode => (typeof message === "string" ? displayText(message) : message);
const withShown = (data?: ExternalToast): ExternalToast | undefined =>
  data && typeof data.description === "string" ? { ...data, description: displayText(data.description) } : data;

type Show = (message: ReactNode, data?: ExternalToast) => string | number;
const kind =
  (show: Show): Show =>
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
