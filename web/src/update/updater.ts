// The update check: asks the updater plugin for a newer release, reports the outcome to the
// native update guard, reads the release information to learn whether the update is
// mandatory, then installs it at once or offers it in a toast.
import { outside } from "@/i18n/shown";
import { createElement } from "react";
import { outsideSentence } from "@/components/ui/outside-sentence";
import { Fixed } from "@/components/ui/fixed-text";
import { toast } from "@/components/ui/sonner";
import { BackendBridge, type UpdaterGuardStatus } from "@/bridge";
import { readReleaseInfo, type ReleaseInfo } from "@/bridge/pageRecords";
import { fixedSentence, fixedTexts } from "@/i18n/fixedTexts";
import { apiBaseUrl } from "@/lib/apiBase";
import { errorMessage } from "@/lib/errorText";
import { readServerJson } from "@/lib/serverReply";
import { isDesktopShell } from "@/platform/core";
import { relaunch } from "@/platform/process";
import { check, downloadAndInstall } from "@/platform/updater";

export const NO_RELEASE_SERVER_TEXT = "Update check skipped: this build has no release server";

export interface CheckForUpdatesOptions {
  enableForceGuard?: boolean;
  skipForceGate?: boolean;
  onForceUpdateRequired?: (status: UpdaterGuardStatus) => void;
}

export type { ReleaseInfo };

// A release description is a few KiB; the native check holds it to the same cap.
const RELEASE_MAX_BYTES = 1024 * 1024;

interface UpdateHandle {
  rid: number;
  available?: boolean;
}

// The guard's answer comes read (only the JSON true forces); a failed call is no answer.
async function guardCall(call: () => Promise<UpdaterGuardStatus | null>): Promise<UpdaterGuardStatus | null> {
  if (!isDesktopShell()) return null;
  try {
    return await call();
  } catch {
    return null;
  }
}

export function loadUpdaterGuardStatus(): Promise<UpdaterGuardStatus | null> {
  return guardCall(() => BackendBridge.getInstance().updaterGuardGetStatus());
}

export function reportUpdateCheckSuccess(): Promise<UpdaterGuardStatus | null> {
  return guardCall(() => BackendBridge.getInstance().updaterGuardReportSuccess());
}

export function reportUpdateCheckFailure(reason: string): Promise<UpdaterGuardStatus | null> {
  return guardCall(() => BackendBridge.getInstance().updaterGuardReportFailure(reason));
}

export async function fetchLatestRelease(): Promise<ReleaseInfo | null> {
  if (apiBaseUrl === "") return null;
  try {
    const response = await fetch(`${apiBaseUrl}/api/app/latest`, { cache: "no-store" });
    if (!response.ok) return null;
    return readReleaseInfo(await readServerJson(response, RELEASE_MAX_BYTES));
  } catch {
    return null;
  }
}

export async function installUpdate(update: UpdateHandle): Promise<void> {
  const id = toast.loading(fixedTexts.update.installing);
  try {
    await downloadAndInstall(update.rid);
    await relaunch();
  } catch (error) {
    toast.error(fixedTexts.update.failed, { id, description: fixedTexts.update.failedDescription });
    throw error;
  }
  toast.success(fixedTexts.update.succeeded, { id });
}

function showOffer(update: UpdateHandle, release: ReleaseInfo | null) {
  const version = release?.version ?? "";
  const notes = release?.notes ?? null;
  // The version and the notes are the server's text: shown as outside text, the notes (up to
  // the release cap) cut and scrolling inside the toast's bounded description, so Update stays
  // in the window.
  const { available } = fixedTexts.update;
  const title =
    version === ""
      ? available
      : createElement("span", { lang: available.lang }, outsideSentence(fixedSentence(available), { version }));
  toast(title, {
    description: notes !== null ? outside(notes) : fixedTexts.update.clickToInstall,
    duration: 15_000,
    action: {
      label: createElement(Fixed, { text: fixedTexts.update.action }),
      // A failure here shows the failure toast only: it is neither reported nor logged.
      onClick: () => void installUpdate(update).catch(() => undefined),
    },
  });
}

export async function checkForUpdates(options: CheckForUpdatesOptions = {}): Promise<void> {
  if (!isDesktopShell()) return;
  // A build without an API base has no release server: it never checks, and never counts
  // a failed check against anyone.
  if (apiBaseUrl === "") {
    console.info(NO_RELEASE_SERVER_TEXT);
    return;
  }
  const guard = Boolean(options.enableForceGuard);
  const skipGate = Boolean(options.skipForceGate);
  try {
    const update = await check();
    if (guard) await reportUpdateCheckSuccess();
    if (!update || update.available === false) return;
    const release = await fetchLatestRelease();
    if (release?.mandatory === true) {
      await installUpdate(update);
      return;
    }
    showOffer(update, release);
  } catch (failure) {
    if (guard && !skipGate) {
      const status = await reportUpdateCheckFailure(errorMessage(failure));
      if (status?.shouldForceUpdate) {
        options.onForceUpdateRequired?.(status);
        return;
      }
    }
    console.error("Updater check failed:" + JSON.stringify(failure));
  }
}
