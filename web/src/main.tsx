// The entry module: creates the page's long-lived objects in a fixed order, then renders.
// Only the sign-in store (its accessors are synchronous) and the localisation's set-up (its
// plug-ins come in a chunk of their own) are waited for; other slow work finishes in the
// background after the first render.
// Direct imports only: a barrel here would pull a page's code (menus and their positioning)
// into the start-up chunk, whose size the build checks.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { RouterProvider } from "react-router";
import "./index.css";
// 1. the bridge, created while its module loads, before any module that uses it;
// 2. the analytics manager, built when its module loads (it sends nothing yet)
import { backendBridge } from "@/bridge/instance";
import { analyticsManager } from "@/analytics";
import { loadDesktopAuthStore } from "@/auth/desktopAuthStore";
import { installConsoleForwarding } from "@/bootstrap/consoleForwarding";
import { wireDeepLinks } from "@/bootstrap/deepLinks";
import { Toaster } from "@/components/ui/sonner";
import { AppErrorBoundary } from "@/errors/AppErrorBoundary";
import { ClientErrorReporter } from "@/errors/ClientErrorReporter";
import { i18nSetUp, initI18n } from "@/i18n/i18n";
import { installFocusGuard } from "@/lib/focusReturn";
import { createAppRouter } from "@/router/routes";
import { ThemeProvider } from "@/theme/ThemeProvider";

export { backendBridge, analyticsManager };
// 3. the error reporter, so every later failure of this start is reported
export const clientErrorReporter = ClientErrorReporter.getInstance();
// 4. localisation; its files load in the background
void initI18n();
// 5. the router starts its first navigation
export const router = createAppRouter();
// 6. console lines from here on also reach the application log
installConsoleForwarding();
// 7. analytics providers start and the start is reported
analyticsManager.init();
// 8. the sign-in store, read from the credential store before anything reads it, and the
// localisation set up before a view asks it for texts
void Promise.all([loadDesktopAuthStore(backendBridge), i18nSetUp()]).then(() => {
  // 9. sign-in callback URLs
  void wireDeepLinks(backendBridge);
  // 10. render, with the focus kept off the body when the control holding it goes away
  installFocusGuard();
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <ThemeProvider attribute="class" defaultTheme="system" enableSystem disableTransitionOnChange={false}>
        <AppErrorBoundary>
          <RouterProvider router={router} />
          <Toaster />
        </AppErrorBoundary>
      </ThemeProvider>
    </StrictMode>,
  );
  // 11. what the native start-up mended, once the toasts have a place
  // (held natively until heard, so it may come in a chunk of its own, off the start-up one)
  void import("@/bootstrap/startupNotices").then(({ wireStartupNotices }) => wireStartupNotices(backendBridge));
});
