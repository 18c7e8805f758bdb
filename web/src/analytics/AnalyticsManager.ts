import { BackendBridge } from "@/bridge";
import { GoogleAnalyticsProvider } from "./GoogleAnalyticsProvider";
import { InactiveProvider } from "./InactiveProvider";
import type { AnalyticsContext, AnalyticsParams, AnalyticsProvider } from "./types";

export const APP_VERSION = "0.1.7";
export const DEVICE_ID_KEY = "analytics_device_id";

export interface AnalyticsDeps {
  getDeviceId?: () => Promise<string>;
  createProviders?: () => AnalyticsProvider[];
}

function generateDeviceId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return `web-${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

function readStored(): string | null {
  try {
    return window.localStorage.getItem(DEVICE_ID_KEY);
  } catch {
    return null;
  }
}

function store(id: string): void {
  try {
    window.localStorage.setItem(DEVICE_ID_KEY, id);
  } catch {
    // Kept in memory for this page only.
  }
}

// Analytics must never break its callers: provider failures stay here.
function each(providers: AnalyticsProvider[], fn: (p: AnalyticsProvider) => void): void {
  for (const p of providers) {
    try {
      fn(p);
    } catch {
      // ignored
    }
  }
}

export class AnalyticsManager {
  providers: AnalyticsProvider[] = [];
  context: AnalyticsContext;
  appOpenTracked = false;
  private readonly deps: Required<AnalyticsDeps>;

  constructor(deps: AnalyticsDeps = {}) {
    this.context = { device_id: generateDeviceId(), app_version: APP_VERSION };
    this.deps = {
      getDeviceId: deps.getDeviceId ?? (() => BackendBridge.getInstance().getDeviceId()),
      createProviders: deps.createProviders ?? (() => [new InactiveProvider(), new GoogleAnalyticsProvider()]),
    };
  }

  init(): void {
    this.providers = this.deps.createProviders();
    each(this.providers, (p) => p.init());

    const stored = readStored();
    if (stored) this.context.device_id = stored;
    else store(this.context.device_id);
    this.pushContext();

    let query: Promise<string>;
    try {
      query = this.deps.getDeviceId();
    } catch (error) {
      query = Promise.reject(error);
    }
    void query
      .then((id) => {
        if (typeof id === "string" && id !== "") {
          this.context.device_id = id;
          store(id);
          this.pushContext();
        }
      })
      .catch(() => undefined)
      .finally(() => {
        if (this.appOpenTracked) return;
        this.appOpenTracked = true;
        this.track("desktop_app_open", { opened_at: Date.now(), entry: "main" });
      });
  }

  track(event: string, params: AnalyticsParams = {}): void {
    const record = { ...this.context, ...params };
    each(this.providers, (p) => p.track(event, record));
  }

  // A signed-in user is known to the service by the opaque id alone; e-mail, name and any
  // other trait the caller hands in stay in the page.
  identify(userId: string, _traits: AnalyticsParams = {}): void {
    this.context.user_id = userId;
    this.pushContext();
    const record = { ...this.context };
    each(this.providers, (p) => p.identify(userId, record));
  }

  reset(): void {
    delete this.context.user_id;
    each(this.providers, (p) => p.reset());
  }

  private pushContext(): void {
    const context = { ...this.context };
    each(this.providers, (p) => p.setContext?.(context));
  }
}
