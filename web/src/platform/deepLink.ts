// The deep-link plugin: the URLs the program was started with, and URLs that arrive later.
import { invoke, listen, type UnlistenFn } from "./core";

export const NEW_URL_EVENT = "deep-link://new-url";

export function getCurrent(): Promise<string[] | null> {
  return invoke<string[] | null>("plugin:deep-link|get_current");
}

export function onOpenUrl(handler: (urls: string[]) => void): Promise<UnlistenFn> {
  return listen<string[]>(NEW_URL_EVENT, (event) => handler(event.payload));
}
