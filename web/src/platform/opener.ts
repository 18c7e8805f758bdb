// The opener plugin: web, mail and telephone addresses in the system's handler, files in
// the file manager.
import { invoke } from "./core";

export const REVEAL_ITEM_IN_DIR = "plugin:opener|reveal_item_in_dir";

export function openUrl(url: string, openWith?: string): Promise<void> {
  return invoke<void>("plugin:opener|open_url", openWith === undefined ? { url } : { url, with: openWith });
}

// List form of the reveal command, the one our opener takes.
export function revealItemsInDir(paths: string[]): Promise<void> {
  return invoke<void>(REVEAL_ITEM_IN_DIR, { paths });
}
