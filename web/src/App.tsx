import { lazy, Suspense } from "react";

const Welcome = lazy(() => import("./Welcome"));

export function App() {
  return (
    <Suspense fallback={null}>
      <Welcome />
    </Suspense>
  );
}
