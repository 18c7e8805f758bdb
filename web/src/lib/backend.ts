// The few native calls the shell makes, in one place so the shell's modules and their
// tests depend on this narrow surface only.
import { invoke } from "@/platform/core";

export interface ShellBackend {
  getDeviceId(): Promise<string>;
  exportLogsArchive(): Promise<string>;
  revealItemInDirFallback(path: string): Promise<void>;
}

const REVEAL_ITEM_IN_DIR = "plugin:opener|reveal_item_in_dir";

export const shellBackend: ShellBackend = {
  getDeviceId: () => invoke<string>("get_device_id"),
  exportLogsArchive: () => invoke<string>("export_logs_archive"),
  revealItemInDirFallback: async (path) => {
    await invoke<void>(REVEAL_ITEM_IN_DIR, { paths: [path] });
  },
};

// The single-path form of the reveal command, the first attempt of revealItemInDir.
export function revealSinglePath(path: string): Promise<void> {
  return invoke<void>(REVEAL_ITEM_IN_DIR, { path });
}
