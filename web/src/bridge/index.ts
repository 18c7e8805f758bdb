export { BackendBridge, DEFAULT_WAIT_MS, detectOs } from "./BackendBridge";
export type { EventHandler, EventWaiter, WaiterOptions } from "./BackendBridge";
export { BridgeInvokeError, parseInvokeError } from "./BridgeInvokeError";
export type * from "./types";
