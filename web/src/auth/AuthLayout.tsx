// The root layout: one update check per mount, reported to the update guard, and the
// favourites kept in step while it is mounted. It renders only the child route.
import { useEffect, useRef } from "react";
import { Outlet, useNavigate } from "react-router";
import { hasDesktopAccessToken } from "@/auth/desktopAuthStore";
import { accountSync } from "@/auth/accountSync";
import { routePaths } from "@/router/routePaths";
import { checkForUpdates } from "@/update/updater";

function syncQuietly() {
  void accountSync().syncNow({ silent: true }).catch(() => undefined);
}

export default function AuthLayout() {
  const navigate = useNavigate();
  const started = useRef(false);

  useEffect(() => {
    // A repeated effect within the same mount does nothing.
    if (started.current) return;
    started.current = true;
    void checkForUpdates({
      enableForceGuard: true,
      onForceUpdateRequired: () => void navigate(routePaths.forceUpdate, { replace: true }),
    });
    if (hasDesktopAccessToken()) syncQuietly();
  }, [navigate]);

  useEffect(() => {
    window.addEventListener("online", syncQuietly);
    window.addEventListener("desktop-auth:success", syncQuietly);
    return () => {
      window.removeEventListener("online", syncQuietly);
      window.removeEventListener("desktop-auth:success", syncQuietly);
    };
  }, []);

  return <Outlet />;
}
