// What the native start-up mended on its way (an unreadable database set aside, a log file it
// could not write) is told once, to the first page, as a toast that stays until closed.
import { shownTranslate } from "@/hooks/useShown";
import type { i18n as I18n } from "i18next";
import { outsideSentence } from "@/components/ui/outside-sentence";
import { toast } from "@/components/ui/sonner";
import { BackendBridge } from "@/bridge";
import { readRecord, type RecordTable } from "@/bridge/records";
import { i18n, loadNamespaces } from "@/i18n/i18n";
import { isDesktopShell } from "@/platform/core";

export const STARTUP_NOTICE_EVENT = "startup-notice";

export interface StartupNotice {
  kind: string;
  path: string;
  detail: string;
}

export const startupNoticeTable: RecordTable<StartupNotice> = {
  kind: { kind: "text", key: true },
  path: { kind: "text" },
  detail: { kind: "text" },
};

const TEXT_KEYS: Record<string, string> = {
  database_set_aside: "startup_notice.database_set_aside",
  log_file_unwritable: "startup_notice.log_file_unwritable",
};

export async function showStartupNotice(notice: StartupNotice, instance: I18n = i18n): Promise<void> {
  const key = TEXT_KEYS[notice.kind];
  if (!key) return;
  await loadNamespaces(["common"], instance);
  // Both paths come from outside: each is its own isolate in the sentence. Translated at every
  // draw: the notice stays until closed, across language switches.
  toast.warning(() => outsideSentence((values) => shownTranslate(instance.t)(key, values), { path: notice.path, detail: notice.detail }), {
    id: `startup-notice-${notice.kind}`,
    duration: Infinity,
    closeButton: true,
  });
}

export async function wireStartupNotices(
  bridge: BackendBridge = BackendBridge.getInstance(),
  instance: I18n = i18n,
): Promise<void> {
  if (!isDesktopShell()) return;
  try {
    await bridge.on(STARTUP_NOTICE_EVENT, (raw) => {
      const notice = readRecord(raw, startupNoticeTable);
      if (notice !== null) void showStartupNotice(notice, instance);
    });
  } catch {
    // The log says it too.
  }
}
