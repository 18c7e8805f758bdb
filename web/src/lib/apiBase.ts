// The API base of the maker's server. The native side hands the page the base of this run
// (a run-time setting may replace the build's); outside the desktop shell the build's
// VITE_BASE_API_URL stands. One final "/" is removed; empty when neither names one.

declare global {
  interface ImportMetaEnv {
    readonly VITE_BASE_API_URL?: string;
  }
  interface Window {
    readonly __OMBRIX_API_BASE__?: string;
  }
}

export function readApiBaseUrl(runTime: unknown, buildTime: string | undefined): string {
  const base = typeof runTime === "string" ? runTime : (buildTime ?? "");
  return base.endsWith("/") ? base.slice(0, -1) : base;
}

export const apiBaseUrl: string = readApiBaseUrl(
  typeof window === "undefined" ? undefined : window.__OMBRIX_API_BASE__,
  import.meta.env.VITE_BASE_API_URL,
);
