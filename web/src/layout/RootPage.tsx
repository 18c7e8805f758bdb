import { Outlet } from "react-router";
import { AppHeader } from "./AppHeader";
import { Sidebar } from "./Sidebar";

export default function RootPage() {
  return (
    <div data-slot="app-shell" className="flex h-screen flex-row overscroll-none bg-sidebar text-foreground">
      <Sidebar />
      <main className="flex min-w-0 flex-1 flex-col overflow-hidden rounded-l-(--radius) bg-card">
        <AppHeader />
        <div data-slot="app-content" className="min-h-0 flex-1 py-2">
          <Outlet />
        </div>
      </main>
    </div>
  );
}
