import { ChevronLeft, ChevronRight } from "lucide-react";
import { useShown } from "@/hooks/useShown";
import { useSidebar } from "./useSidebar";

export function SidebarToggle() {
  const { t } = useShown();
  const { open, setOpen } = useSidebar();
  const label = open ? t("sidebar.collapse") : t("sidebar.expand");
  return (
    <button
      type="button"
      data-slot="sidebar-toggle"
      title={label}
      aria-label={label}
      aria-expanded={open}
      onClick={() => setOpen((v) => !v)}
      className="absolute top-1/2 right-0 z-10 flex h-9 w-2 translate-x-1/2 -translate-y-1/2 items-center justify-center rounded-full border border-border/50 bg-background text-foreground shadow-sm backdrop-blur transition-all hover:scale-110 hover:bg-muted [&_svg]:size-4 [&_svg]:shrink-0"
    >
      {open ? <ChevronLeft /> : <ChevronRight />}
    </button>
  );
}
