import { useEffect, useMemo, useState, type ReactNode } from "react";
import { SidebarContext } from "./sidebarContext";

export const SIDEBAR_OPEN_KEY = "sidebar_open";

// No value means expanded; any text but "1" means collapsed.
function readOpen(): boolean {
  try {
    const stored = window.localStorage.getItem(SIDEBAR_OPEN_KEY);
    return stored === null || stored === "1";
  } catch {
    return true;
  }
}

export function SidebarProvider({ children }: { children?: ReactNode }) {
  const [open, setOpen] = useState(readOpen);

  // Also runs once after creation, so the key exists from the first start on.
  useEffect(() => {
    try {
      window.localStorage.setItem(SIDEBAR_OPEN_KEY, open ? "1" : "0");
    } catch {
      // Without storage the state lasts for this mount only.
    }
  }, [open]);

  const value = useMemo(() => ({ open, setOpen, animate: true }), [open]);
  return <SidebarContext.Provider value={value}>{children}</SidebarContext.Provider>;
}
