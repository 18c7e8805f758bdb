// The dialog plugin's file and folder picker.
import { isRecord, readTextList } from "@/bridge/records";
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

// A pick holding a name that is no text: no path is given, as no command could name the file.
export class UnreadableNamesError extends Error {
  constructor(readonly names: string[]) {
    super(names.join(" ; "));
    this.name = "UnreadableNamesError";
  }
}

// null when the user cancels; one path, or a list with `multiple`. Throws UnreadableNamesError
// when a picked name is no text.
export async function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  const reply = await invoke("plugin:dialog|open", { options });
  if (typeof reply === "string") return reply;
  if (Array.isArray(reply)) return readTextList(reply);
  if (isRecord(reply) && "unreadable" in reply) throw new UnreadableNamesError(readTextList(reply.unreadable));
  return null;
}
