// Copies the console's debug, info, warn and error lines to the application log.
import * as log from "@/platform/log";

export type ForwardedMethod = "debug" | "info" | "warn" | "error";

const LOG_FUNCTIONS: Record<ForwardedMethod, (message: string) => Promise<void>> = {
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
    // Not awaited: a failed log call surfaces as an unhandled rejection, which the error
    // reporter sends on; the console call itself is never affected.
    void logFunction(args.map(argumentText).join("\n"));
  };
}

export function installConsoleForwarding(): void {
  for (const method of ["debug", "info", "warn", "error"] as const) forwardConsoleMethod(method);
}
