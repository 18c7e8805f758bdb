import { gtag, loadTag } from "./gtag";
import type { AnalyticsParams, AnalyticsProvider } from "./types";

export class GoogleAnalyticsProvider implements AnalyticsProvider {
  readonly name = "google-analytics";
  ready = false;

  constructor(private readonly measurementId: string | undefined = import.meta.env.VITE_GA_MEASUREMENT_ID) {}

  // Without a measurement id nothing is loaded and every call is ignored.
  init(): void {
    if (this.ready || !this.measurementId) return;
    loadTag(this.measurementId, { send_page_view: false });
    this.ready = true;
  }

  setContext(context?: AnalyticsParams): void {
    if (!this.ready || !context) return;
    gtag("set", { ...context });
    const defined = Object.fromEntries(Object.entries(context).filter(([, v]) => v !== undefined));
    if (Object.keys(defined).length > 0) gtag("set", "user_properties", defined);
  }

  track(event: string, params: AnalyticsParams): void {
    if (!this.ready) return;
    gtag("event", event, params);
  }

  identify(userId: string, traits: AnalyticsParams): void {
    if (!this.ready) return;
    this.setContext({ ...traits, user_id: userId });
  }

  reset(): void {
    if (!this.ready) return;
    gtag("set", { user_id: undefined });
    gtag("set", "user_properties", {});
  }
}
