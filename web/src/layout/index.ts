export { default as RootPage } from "./RootPage";
export { Sidebar } from "./Sidebar";
export { SidebarProvider, SIDEBAR_OPEN_KEY } from "./SidebarProvider";
export { SidebarToggle } from "./SidebarToggle";
export { AppHeader } from "./AppHeader";
export { useSidebar } from "./useSidebar";
