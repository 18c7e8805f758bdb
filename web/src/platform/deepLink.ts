// The deep-link plugin: the URLs the program was started with, and URLs that arrive later.
import { readTextList } from "@/bridge/records";
import { invoke, listen, type UnlistenFn } from "./core";

export const NEW_URL_EVENT = "deep-link://new-url";

export async function getCurrent(): Promise<string[] | null> {
  const reply = await invoke("plugin:deep-link|get_current");
  return reply === null ? null : readTextList(reply);
}

export function onOpenUrl(handler: (urls: string[]) => void): Promise<UnlistenFn> {
  return listen(NEW_URL_EVENT, (event) => handler(readTextList(event.payload)));
}
