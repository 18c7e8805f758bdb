// The dialog plugin's file and folder picker.
import { readTextList } from "@/bridge/records";
import { invoke } from "./core";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
  multiple?: boolean;
  directory?: boolean;
  recursive?: boolean;
  canCreateDirectories?: boolean;
}

// null when the user cancels; one path, or a list with `multiple`.
export async function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  const reply = await invoke("plugin:dialog|open", { options });
  if (typeof reply === "string") return reply;
  return Array.isArray(reply) ? readTextList(reply) : null;
}
