// The page's one bridge, made when this module is first loaded: the entry module imports it
// before every module that uses the bridge.
import { BackendBridge } from "./BackendBridge";

export const backendBridge = BackendBridge.getInstance();
