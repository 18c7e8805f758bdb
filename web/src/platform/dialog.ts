// The dialog plugin's file and folder picker.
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
  const picked = await invoke<string | string[] | null | { unreadable: string[] }>("plugin:dialog|open", { options });
  if (picked !== null && typeof picked === "object" && !Array.isArray(picked)) throw new UnreadableNamesError(picked.unreadable);
  return picked;
}
