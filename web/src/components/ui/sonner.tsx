import { Toaster as Sonner, type ToasterProps } from "sonner";

// The toast area keeps its light look in the dark palette on purpose: it is not bound to
// the theme.
export function Toaster(props: ToasterProps) {
  return <Sonner data-slot="toaster" position="bottom-right" richColors theme="light" {...props} />;
}
