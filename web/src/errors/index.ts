export { ClientErrorReporter, MAX_LOGS } from "./ClientErrorReporter";
export type { ClientErrorEntry, ClientErrorType } from "./ClientErrorReporter";
export { AppErrorBoundary } from "./AppErrorBoundary";
export { CrashPage } from "./CrashPage";
