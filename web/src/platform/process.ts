// The process plugin: restarting after an update is installed.
import { invoke } from "./core";

export async function relaunch(): Promise<void> {
  await invoke("plugin:process|restart");
}
