// The view that replaces the interface when rendering fails. Its texts are fixed, not localised.
import { House, RotateCcw, TriangleAlert } from "lucide-react";
import { useEffect, useRef } from "react";
import { useInRouterContext, useNavigate, useRouteError } from "react-router";
import { Fixed } from "@/components/ui/fixed-text";
import { fixedTexts, type FixedText } from "@/i18n/fixedTexts";

export interface CrashPageProps {
  error?: unknown;
  resetErrorBoundary?: () => void;
  title?: FixedText;
  message?: FixedText;
}


// Both buttons first give the error boundary its chance to reset; only "home" then leaves, the
// way the caller can (inside a router or without one).
function CrashView({
  title = fixedTexts.crash.title,
  message = fixedTexts.crash.message,
  resetErrorBoundary,
  goHome,
}: Omit<CrashPageProps, "error"> & { goHome: () => void }) {
  const onHome = () => {
    resetErrorBoundary?.();
    goHome();
  };
  const onRefresh = () => (resetErrorBoundary ? resetErrorBoundary() : window.location.reload());
  return (
    // Every text reads at 4.5:1 or more on its own background, in both palettes.
    <div
      data-slot="crash-page"
      className="flex min-h-screen flex-col items-center justify-center bg-gray-100 p-4 dark:bg-card"
    >
      <div data-slot="crash-card" className="w-full max-w-md rounded-2xl bg-background p-8 text-center shadow-lg">
        <div className="mx-auto mb-6 flex size-16 animate-pulse items-center justify-center rounded-full bg-red-100">
          <TriangleAlert className="size-8 text-red-500" />
        </div>
        <h1 className="mb-2 text-2xl font-bold text-gray-800 dark:text-foreground"><Fixed text={title} /></h1>
        <p className="mb-8 text-gray-600 dark:text-muted-foreground"><Fixed text={message} /></p>
        <div className="grid grid-cols-2 gap-3">
          <button
            type="button"
            onClick={onHome}
            className="flex items-center justify-center gap-2 rounded-lg bg-gray-100 px-4 py-2 text-gray-800 transition active:scale-95 dark:bg-border dark:text-foreground"
          >
            <House className="size-4" />
            <Fixed text={fixedTexts.crash.home} />
          </button>
          <button
            type="button"
            onClick={onRefresh}
            className="flex items-center justify-center gap-2 rounded-lg bg-gray-900 px-4 py-2 text-white shadow-md transition active:scale-95 dark:bg-gray-100 dark:text-gray-900"
          >
            <RotateCcw className="size-4" />
            <Fixed text={fixedTexts.crash.reload} />
          </button>
        </div>
      </div>
      <p className="mt-6 text-xs text-gray-600 dark:text-muted-foreground"><Fixed text={fixedTexts.crash.code} /></p>
    </div>
  );
}

function RouterCrashPage({ error, resetErrorBoundary, title, message }: CrashPageProps) {
  const routeError = useRouteError();
  const navigate = useNavigate();
  const logged = useRef<unknown>(undefined);
  useEffect(() => {
    if (routeError === undefined || routeError === null || error !== undefined) return;
    if (logged.current === routeError) return;
    logged.current = routeError;
    console.error("Route Error Caught:", routeError);
  }, [routeError, error]);
  return (
    <CrashView
      title={title}
      message={message}
      resetErrorBoundary={resetErrorBoundary}
      goHome={() => void navigate("/")}
    />
  );
}

export function CrashPage(props: CrashPageProps) {
  const inRouter = useInRouterContext();
  if (inRouter) return <RouterCrashPage {...props} />;
  const { resetErrorBoundary, title, message } = props;
  return (
    <CrashView
      title={title}
      message={message}
      resetErrorBoundary={resetErrorBoundary}
      goHome={() => {
        window.location.href = "/";
      }}
    />
  );
}

export default CrashPage;
