import { AnalyticsManager } from "./AnalyticsManager";

export { AnalyticsManager, APP_VERSION, DEVICE_ID_KEY } from "./AnalyticsManager";
export { GoogleAnalyticsProvider } from "./GoogleAnalyticsProvider";
export { InactiveProvider } from "./InactiveProvider";
export type { AnalyticsProvider, AnalyticsContext, AnalyticsParams } from "./types";

// One per page; the entry module calls init.
export const analyticsManager = new AnalyticsManager();
