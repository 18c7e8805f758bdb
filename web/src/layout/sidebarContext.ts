import { createContext, type Dispatch, type SetStateAction } from "react";

export interface SidebarContextValue {
  open: boolean;
  setOpen: Dispatch<SetStateAction<boolean>>;
  animate: boolean;
}

export const SidebarContext = createContext<SidebarContextValue | null>(null);
