// The one way to show a file in the file manager. The plugin wrapper offers only the list
// form under another name, so no caller can import a reveal that skips the retry.
import { BackendBridge } from "@/bridge";
import { invoke } from "@/platform/core";
import { REVEAL_ITEM_IN_DIR } from "@/platform/opener";
import { errorMessage } from "./errorText";

// An opener that only takes the list form names the missing key; that one failure earns a
// second, list-form call. Anything else goes back to the caller as it came.
function wantsListForm(error: unknown): boolean {
  const text = errorMessage(error);
  return text.includes("reveal_item_in_dir") && text.includes("missing required key paths");
}

export async function revealItemInDir(path: string): Promise<void> {
  try {
    await invoke(REVEAL_ITEM_IN_DIR, { path });
  } catch (error) {
    if (!wantsListForm(error)) throw error;
    await BackendBridge.getInstance().revealItemInDirFallback(path);
  }
}
