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
  // Replaces the caller's location read from the stack.
  location?: string;
}

// Frames of a stack text, without the header line that some engines add.
export function stackFrames(stack: string | undefined): string[] {
  if (!stack) return [];
  return stack
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line.length > 0 && !/^Error\b/.test(line))
    .map((line) => line.replace(/^at\s+/, ""));
}

// Each level function passes a stack taken in its own body: its frame 0 is that function
// whatever the engine does with tail calls further down, so frame 1 is whoever called it.
async function write(level: LogLevel, message: string, options: LogOptions | undefined, stack: string | undefined): Promise<void> {
  const location = options?.location ?? stackFrames(stack)[1];
  const args: Record<string, unknown> = { level, message };
  if (location !== undefined) args.location = location;
  if (options?.file !== undefined) args.file = options.file;
  if (options?.line !== undefined) args.line = options.line;
  if (options?.keyValues !== undefined) args.keyValues = options.keyValues;
  await invoke("plugin:log|log", args);
}

export function trace(message: string, options?: LogOptions): Promise<void> {
  return write(LogLevel.Trace, message, options, new Error().stack);
}
export function debug(message: string, options?: LogOptions): Promise<void> {
  return write(LogLevel.Debug, message, options, new Error().stack);
}
export function info(message: string, options?: LogOptions): Promise<void> {
  return write(LogLevel.Info, message, options, new Error().stack);
}
export function warn(message: string, options?: LogOptions): Promise<void> {
  return write(LogLevel.Warn, message, options, new Error().stack);
}
export function error(message: string, options?: LogOptions): Promise<void> {
  return write(LogLevel.Error, message, options, new Error().stack);
}
