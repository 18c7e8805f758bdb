// The forced-update page: the guard's status and a retry. It offers no way back; an
// installed update restarts the program.
import { useEffect, useRef, useState } from "react";
import { useShown } from "@/hooks/useShown";
import type { UpdaterGuardStatus } from "@/bridge";
import { Button } from "@/components/ui/button";
import { Card } from "@/components/ui/card";
import { localDateTime } from "@/lib/utils";
import { checkForUpdates, loadUpdaterGuardStatus } from "@/update/updater";

export default function ForceUpdatePage() {
  const { t } = useShown("common");
  const [checking, setChecking] = useState(false);
  const [status, setStatus] = useState<UpdaterGuardStatus | null>(null);
  const running = useRef(false);

  useEffect(() => {
    let live = true;
    void loadUpdaterGuardStatus().then((loaded) => {
      if (live) setStatus(loaded);
    });
    return () => {
      live = false;
    };
  }, []);

  const retry = async () => {
    if (running.current) return;
    running.current = true;
    setChecking(true);
    try {
      await checkForUpdates({ enableForceGuard: true, skipForceGate: true });
      setStatus(await loadUpdaterGuardStatus());
    } finally {
      running.current = false;
      setChecking(false);
    }
  };

  const lastSuccess = status?.lastSuccessAtMs
    ? localDateTime(status.lastSuccessAtMs)
    : t("force_update.status.none");

  return (
    <div data-page="force-update" className="bg-background flex h-full min-h-screen w-full items-center justify-center p-6">
      <Card className="w-full max-w-md gap-4 px-6">
        <h1 className="text-xl font-semibold">{t("force_update.title")}</h1>
        <p className="text-muted-foreground text-sm">{t("force_update.description")}</p>
        <div className="bg-muted/50 space-y-1 rounded-md border p-3 text-sm">
          <div data-slot="fail-count">
            {t("force_update.status.effective_fail_count")}: <span className="font-medium">{status ? status.effectiveFailCount : "-"}</span>
          </div>
          <div data-slot="last-success">
            {t("force_update.status.last_success_time")}: <span className="font-medium">{lastSuccess}</span>
          </div>
        </div>
        <Button className="w-full" disabled={checking} onClick={() => void retry()}>
          {checking ? t("force_update.actions.checking") : t("force_update.actions.retry_update")}
        </Button>
      </Card>
    </div>
  );
}
