// Catches what escapes into the window and sends each entry to the application log.
import { BackendBridge } from "@/bridge";

export type ClientErrorType = "resource" | "js" | "promise";

export interface ClientErrorEntry {
  type: ClientErrorType;
  message: string;
  stack?: string;
  url: string;
  timestamp: number;
  meta?: { target: string };
}

export const MAX_LOGS = 50;

export class ClientErrorReporter {
  private static instance: ClientErrorReporter | null = null;
  private readonly logs: ClientErrorEntry[] = [];
  readonly maxLogs = MAX_LOGS;

  constructor(private readonly bridge: BackendBridge = BackendBridge.getInstance()) {
    this.initGlobalListeners();
  }

  static getInstance(): ClientErrorReporter {
    ClientErrorReporter.instance ??= new ClientErrorReporter();
    return ClientErrorReporter.instance;
  }

  initGlobalListeners(): void {
    if (typeof window === "undefined") return;
    // Capture phase: load failures of elements do not bubble.
    window.addEventListener("error", (event) => this.onError(event), true);
    window.addEventListener("unhandledrejection", (event) => this.onRejection(event));
  }

  log(entry: ClientErrorEntry): void {
    this.logs.push(entry);
    if (this.logs.length > this.maxLogs) this.logs.shift();
    const report: Record<string, unknown> = {
      level: "error",
      category: entry.type,
      message: entry.message,
      stack: entry.stack,
      url: entry.url,
      meta: entry.meta,
      timestamp: entry.timestamp,
    };
    for (const key of Object.keys(report)) if (report[key] === undefined) delete report[key];
    // A lost report must not raise anything that would be caught and reported again.
    try {
      this.bridge.reportClientLog(report as never).catch(() => undefined);
    } catch {
      // nothing to do
    }
  }

  getLogs(): ClientErrorEntry[] {
    return [...this.logs];
  }

  private onError(event: Event): void {
    const target = event.target;
    if (typeof Element !== "undefined" && target instanceof Element) {
      this.log({
        type: "resource",
        message: `Resource load failed: ${target.tagName}`,
        url: window.location.href,
        timestamp: Date.now(),
        meta: { target: target.outerHTML },
      });
      return;
    }
    const errorEvent = event as ErrorEvent;
    const stack = (errorEvent.error as { stack?: unknown } | null | undefined)?.stack;
    this.log({
      type: "js",
      message: errorEvent.message,
      stack: typeof stack === "string" ? stack : undefined,
      url: window.location.href,
      timestamp: Date.now(),
    });
  }

  private onRejection(event: PromiseRejectionEvent): void {
    const reason: unknown = event.reason;
    const isError = reason instanceof Error;
    this.log({
      type: "promise",
      message: isError ? reason.message : String(reason),
      stack: isError && typeof reason.stack === "string" ? reason.stack : undefined,
      url: window.location.href,
      timestamp: Date.now(),
    });
  }
}
