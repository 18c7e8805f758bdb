import type { AnalyticsProvider } from "./types";

// Stands for a second analytics service whose key this build leaves empty: it says so once
// and sends nothing.
export class InactiveProvider implements AnalyticsProvider {
  readonly name = "inactive";

  init(): void {
    console.warn("Secondary analytics key not found; analytics will not be sent to that service.");
  }

  track(): void {}
  identify(): void {}
  reset(): void {}
}
