// A minimal loader for the analytics tag: commands queue in the page's data layer until the
// tag script has loaded and drains it.
declare global {
  interface Window {
    dataLayer?: unknown[];
  }
}

export const TAG_SCRIPT_ORIGIN = "https://www.googletagmanager.com";

export function gtag(..._args: unknown[]): void {
  window.dataLayer = window.dataLayer ?? [];
  // The tag script reads argument objects, not arrays.
  // eslint-disable-next-line prefer-rest-params
  window.dataLayer.push(arguments);
}

export function loadTag(measurementId: string, config: Record<string, unknown>): void {
  window.dataLayer = window.dataLayer ?? [];
  const script = document.createElement("script");
  script.async = true;
  script.src = `${TAG_SCRIPT_ORIGIN}/gtag/js?id=${encodeURIComponent(measurementId)}`;
  document.body.appendChild(script);
  gtag("js", new Date());
  gtag("config", measurementId, config);
}
