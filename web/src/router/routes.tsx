// The hash route tree. Every page and layout is its own lazily loaded module; a route that
// needs texts first loads their namespaces.
import { Suspense, type ComponentType } from "react";
import { createHashRouter, Outlet, type RouteObject } from "react-router";
import { CrashPage } from "@/errors/CrashPage";
import { loadNamespaces } from "@/i18n/i18n";
import { RouteLoader } from "./RouteLoader";
import { routePaths } from "./routePaths";

export { routePaths } from "./routePaths";

// A route loader that waits for the namespaces in the current language; it never fails.
export function namespaceLoader(namespaces: string[]) {
  return async () => {
    await loadNamespaces(namespaces);
    return null;
  };
}

// Pages whose translation hook still waits for a namespace show the spinner in their place.
function page(load: () => Promise<{ default: ComponentType }>) {
  return async () => {
    const { default: View } = await load();
    return {
      Component: () => (
        <Suspense fallback={<RouteLoader />}>
          <View />
        </Suspense>
      ),
    };
  };
}

export const routes: RouteObject[] = [
  {
    path: "/",
    lazy: page(() => import("@/auth/AuthLayout")),
    errorElement: <CrashPage />,
    HydrateFallback: RouteLoader,
    children: [
      {
        path: routePaths.home,
        lazy: page(() => import("@/layout/RootPage")),
        children: [
          { index: true, loader: namespaceLoader(["home"]), lazy: page(() => import("@/pages/home/HomePage")) },
          {
            path: "favorite",
            // No view of its own: empty unless a child matches.
            element: <Outlet />,
            loader: namespaceLoader(["ffmpeg"]),
            children: [
              { path: routePaths.favoriteCommands, lazy: page(() => import("@/pages/favorite/FavoriteCommandsPage")) },
            ],
          },
          {
            path: routePaths.tasks,
            loader: namespaceLoader(["tasks"]),
            children: [{ index: true, lazy: page(() => import("@/pages/tasks/TaskHistoryPage")) }],
          },
          {
            path: "ffmpeg",
            element: <Outlet />,
            children: [
              { path: routePaths.ffmpegVersionManager, lazy: page(() => import("@/pages/ffmpeg/VersionManagerPage")) },
              {
                path: routePaths.modelManager,
                loader: namespaceLoader(["ffmpeg"]),
                lazy: page(() => import("@/pages/ffmpeg/ModelManagerPage")),
              },
            ],
          },
        ],
      },
    ],
  },
  {
    path: "/force-update",
    loader: namespaceLoader(["common"]),
    lazy: page(() => import("@/pages/update/ForceUpdatePage")),
    errorElement: <CrashPage />,
    HydrateFallback: RouteLoader,
  },
];

export function createAppRouter() {
  return createHashRouter(routes);
}
