// The opener plugin: web, mail and telephone addresses in the system's handler, files in
// the file manager.
import { invoke } from "./core";

export const REVEAL_ITEM_IN_DIR = "plugin:opener|reveal_item_in_dir";

export async function openUrl(url: string, openWith?: string): Promise<void> {
  await invoke("plugin:opener|open_url", openWith === undefined ? { url } : { url, with: openWith });
}

// List form of the reveal command, the one our opener takes.
export async function revealItemsInDir(paths: string[]): Promise<void> {
  await invoke(REVEAL_ITEM_IN_DIR, { paths });
}
