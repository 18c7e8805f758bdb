export interface AnalyticsContext {
  device_id: string;
  app_version: string;
  user_id?: string;
}

export type AnalyticsParams = Record<string, unknown>;

export interface AnalyticsProvider {
  readonly name: string;
  init(): void;
  setContext?(context: AnalyticsParams): void;
  track(event: string, params: AnalyticsParams): void;
  identify(userId: string, traits: AnalyticsParams): void;
  reset(): void;
}
