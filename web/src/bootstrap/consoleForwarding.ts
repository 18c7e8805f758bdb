// Copies the console's debug, info, warn and error lines to the application log.
import * as log from "@/platform/log";
import type { LogOptions } from "@/platform/log";

export type ForwardedMethod = "debug" | "info" | "warn" | "error";

export type LogFunction = (message: string, options?: LogOptions) => Promise<void>;

const LOG_FUNCTIONS: Record<ForwardedMethod, LogFunction> = {
  debug: log.debug,
  info: log.info,
  warn: log.warn,
  error: log.error,
};

// Plain text form of one console argument; an error never brings its stack.
export function argumentText(value: unknown): string {
  if (value === null || value === undefined) return "";
  if (value instanceof Error) return value.message ? `${value.name}: ${value.message}` : value.name;
  return String(value);
}

export function forwardConsoleMethod(method: ForwardedMethod, logFunction = LOG_FUNCTIONS[method]): void {
  const original = console[method].bind(console);
  console[method] = function forwardConsole(...args: unknown[]) {
    original(...args);
    // Every forwarded line names this function as its place: frame 0 of a stack taken here
    // is this frame on every engine, however deep the console call came from.
    const location = log.stackFrames(new Error().stack)[0];
    // Not awaited: a failed log call surfaces as an unhandled rejection, which the error
    // reporter sends on; the console call itself is never affected.
    void logFunction(args.map(argumentText).join("\n"), location === undefined ? undefined : { location });
  };
}

export function installConsoleForwarding(): void {
  for (const method of ["debug", "info", "warn", "error"] as const) forwardConsoleMethod(method);
}
