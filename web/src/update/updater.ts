// The update check: asks the updater plugin for a newer release, reports the outcome to the
// native update guard, reads the release information to learn whether the update is
// mandatory, then installs it at once or offers it in a toast.
import { createElement } from "react";
import { OutsideText } from "@/components/ui/outside-text";
import { toast } from "@/components/ui/sonner";
import { BackendBridge, type UpdaterGuardStatus } from "@/bridge";
import { apiBaseUrl } from "@/lib/apiBase";
import { errorText } from "@/lib/errorText";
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

export interface ReleaseInfo {
  version?: unknown;
  notes?: unknown;
  mandatory?: unknown;
  [key: string]: unknown;
}

// A release description is a few KiB; the native check holds it to the same cap.
const RELEASE_MAX_BYTES = 1024 * 1024;

interface UpdateHandle {
  rid: number;
  available?: boolean;
}

// The guard's answer read field by field: only a true "force" forces, and a count that is no
// number shows as none.
function guardStatus(reply: unknown): UpdaterGuardStatus | null {
  if (typeof reply !== "object" || reply === null) return null;
  const { shouldForceUpdate, effectiveFailCount: count, lastSuccessAtMs: last } = reply as Record<string, unknown>;
  const finite = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);
  return {
    shouldForceUpdate: shouldForceUpdate === true,
    effectiveFailCount: finite(count) ? count : 0,
    lastSuccessAtMs: finite(last) ? last : null,
  };
}

async function guardCall(call: () => Promise<unknown>): Promise<UpdaterGuardStatus | null> {
  if (!isDesktopShell()) return null;
  try {
    return guardStatus(await call());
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
    return (await readServerJson(response, RELEASE_MAX_BYTES)) as ReleaseInfo;
  } catch {
    return null;
  }
}

export async function installUpdate(update: UpdateHandle): Promise<void> {
  const id = toast.loading("Updating...");
  try {
    await downloadAndInstall(update.rid);
    await relaunch();
  } catch (error) {
    toast.error("Update failed", { id, description: "Please try again later." });
    throw error;
  }
  toast.success("Update success", { id });
}

function showOffer(update: UpdateHandle, release: ReleaseInfo | null) {
  const given = release?.version;
  // A release server may write the version as a JSON number.
  const version = typeof given === "string" || typeof given === "number" ? String(given) : "";
  const notes = release?.notes;
  // The version and the notes are the server's text: shown as outside text, the notes (up to
  // the release cap) cut and scrolling inside the toast's bounded description, so Update stays
  // in the window.
  const title = version === "" ? "New update available" : createElement("span", null, "New update available ", createElement(OutsideText, { text: version }));
  toast(title, {
    description: notes !== undefined && notes !== null ? String(notes) : "Click to download and restart.",
    duration: 15_000,
    action: {
      label: "Update",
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
    if (!update || (update as UpdateHandle).available === false) return;
    const release = await fetchLatestRelease();
    if (release?.mandatory) {
      await installUpdate(update);
      return;
    }
    showOffer(update, release);
  } catch (failure) {
    if (guard && !skipGate) {
      const status = await reportUpdateCheckFailure(errorText(failure));
      if (status?.shouldForceUpdate) {
        options.onForceUpdateRequired?.(status);
        return;
      }
    }
    console.error("Updater check failed:" + JSON.stringify(failure));
  }
}
