export { BackendBridge, detectOs } from "./BackendBridge";
export { DEFAULT_WAIT_MS, EventHub } from "./EventHub";
export type { EventHandler, EventWaiter, WaiterOptions } from "./EventHub";
export { BridgeInvokeError, parseInvokeError } from "./BridgeInvokeError";
export type * from "./types";
