// The logging plugin. Lines written from the page land in the application log under the
// target "webview", or "webview:" + the caller's location when one can be read.
import { invoke } from "./core";

export enum LogLevel {
  Trace = 1,
  Debug = 2,
  Info = 3,
  Warn = 4,
  Error = 5,
}

export interface LogOptions {
  file?: string;
  line?: number;
  keyValues?: Record<string, string>;
}

// Frames of a stack text, without the header line that some engines add.
function stackFrames(stack: string | undefined): string[] {
  if (!stack) return [];
  return stack
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line.length > 0 && !/^Error\b/.test(line))
    .map((line) => line.replace(/^at\s+/, ""));
}

// The frame above the level function (trace..error), i.e. whoever called it. Kept synchronous
// and called from exactly one depth so the index is stable.
function callerLocation(): string | undefined {
  // [0] callerLocation, [1] write, [2] the level function, [3] its caller
  return stackFrames(new Error().stack)[3];
}

function write(level: LogLevel, message: string, options?: LogOptions): Promise<void> {
  const location = callerLocation();
  const args: Record<string, unknown> = { level, message };
  if (location !== undefined) args.location = location;
  if (options?.file !== undefined) args.file = options.file;
  if (options?.line !== undefined) args.line = options.line;
  if (options?.keyValues !== undefined) args.keyValues = options.keyValues;
  return invoke<void>("plugin:log|log", args);
}

export function trace(message: string, options?: LogOptions): Promise<void> {
  return write(LogLevel.Trace, message, options);
}
export function debug(message: string, options?: LogOptions): Promise<void> {
  return write(LogLevel.Debug, message, options);
}
export function info(message: string, options?: LogOptions): Promise<void> {
  return write(LogLevel.Info, message, options);
}
export function warn(message: string, options?: LogOptions): Promise<void> {
  return write(LogLevel.Warn, message, options);
}
export function error(message: string, options?: LogOptions): Promise<void> {
  return write(LogLevel.Error, message, options);
}
