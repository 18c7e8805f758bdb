// Sign-in callback URLs reach desktop sign-in three ways: the program's own start, the
// deep-link event, and a later start forwarded over the single-instance channel.
import { BackendBridge } from "@/bridge";
import type { SingleInstancePayload } from "@/bridge";
import { readSingleInstance } from "@/bridge/records";
import { isDesktopShell } from "@/platform/core";
import * as deepLink from "@/platform/deepLink";

export const SINGLE_INSTANCE_EVENT = "single-instance";
export const AUTH_ERROR_EVENT = "desktop-auth:error";

// Sign-in's code is loaded when a callback comes, not with the start-up chunk: most starts
// carry none.
const desktopAuth = () => import("@/auth/desktopAuth");

async function handleOrReport(url: string): Promise<void> {
  const { handleDesktopAuthCallback, mapDesktopAuthError } = await desktopAuth();
  try {
    await handleDesktopAuthCallback(url);
  } catch (error) {
    window.dispatchEvent(new CustomEvent(AUTH_ERROR_EVENT, { detail: mapDesktopAuthError(error) }));
  }
}

// A URL scheme is compared without case (RFC 3986), as the native side takes a cold start's
// link: "OMBRIX://..." from a browser is the same callback.
const CALLBACK_SCHEME = /^ombrix:\/\//i;

export function firstCallbackUrl(payload: SingleInstancePayload): string | undefined {
  return payload.args.find((arg) => CALLBACK_SCHEME.test(arg));
}

async function handleStartUrls(): Promise<void> {
  // Any failure drops the rest quietly.
  try {
    const urls = await deepLink.getCurrent();
    if (!Array.isArray(urls) || urls.length === 0) return;
    const { handleDesktopAuthCallback } = await desktopAuth();
    for (const url of urls) await handleDesktopAuthCallback(url);
  } catch {
    // nothing to report: the user did not act in this session yet
  }
}

export async function wireDeepLinks(bridge: BackendBridge = BackendBridge.getInstance()): Promise<void> {
  if (!isDesktopShell()) return;

  // Both subscriptions come first: a start-up URL's code exchange may take a minute, and a
  // callback that a later start forwards meanwhile must find a listener.
  try {
    await deepLink.onOpenUrl(async (urls) => {
      for (const url of Array.isArray(urls) ? urls : []) await handleOrReport(url);
    });
    await bridge.on(SINGLE_INSTANCE_EVENT, async (raw) => {
      const url = firstCallbackUrl(readSingleInstance(raw));
      if (url) await handleOrReport(url);
    });
  } finally {
    // A failed subscription still leaves the start-up URLs handled.
    await handleStartUrls();
  }
}
