import { useContext } from "react";
import { SidebarContext, type SidebarContextValue } from "./sidebarContext";

export function useSidebar(): SidebarContextValue {
  const value = useContext(SidebarContext);
  if (!value) throw new Error("useSidebar must be used within a SidebarProvider");
  return value;
}
