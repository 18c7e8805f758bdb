// The installed FFmpeg builds and the first page of the catalogue, with download, cancel,
// activation and deletion. Every call goes through the FFmpeg store.
import { useEffect, useMemo, useState } from "react";
import { RefreshCw } from "lucide-react";
import { useShown } from "@/hooks/useShown";
import { toast } from "@/components/ui/sonner";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "@/components/ui/card";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "@/components/ui/dialog";
import { outsideSentence } from "@/components/ui/outside-sentence";
import { OutsideText } from "@/components/ui/outside-text";
import { Progress } from "@/components/ui/progress";
import { Table, TableBody, TableCell, TableHead, TableHeader, TableRow } from "@/components/ui/table";
import type { FfmpegVersion } from "@/bridge/types";
import { mergeClassNames } from "@/lib/utils";
import { useFfmpegStore, type RemoteVersionRow } from "@/stores/ffmpeg_store";
import { ManagerFrame } from "./ManagerFrame";
import {
  actionErrorText,
  downloadedKeys,
  downloadErrorText,
  installedBadge,
  installedButtons,
  archText,
  osLabel,
  sourceMessageText,
  installedOrder,
  isInstalledDownloading,
  isRemoteDownloaded,
  isRemoteDownloading,
  remoteBadge,
  type BadgeTone,
  type StatusBadge,
} from "./versionManager";

const toneClasses: Record<BadgeTone, string> = {
  green: "border-emerald-200 bg-emerald-100 text-emerald-800 dark:border-emerald-800 dark:bg-emerald-950 dark:text-emerald-300",
  blue: "border-sky-200 bg-sky-100 text-sky-800 dark:border-sky-800 dark:bg-sky-950 dark:text-sky-300",
  red: "border-rose-200 bg-rose-100 text-rose-800 dark:border-rose-800 dark:bg-rose-950 dark:text-rose-300",
  darkGrey: "border-slate-600 bg-slate-700 text-white dark:border-slate-500 dark:bg-slate-600",
  lightGrey: "border-slate-200 bg-slate-100 text-slate-600 dark:border-slate-700 dark:bg-slate-800 dark:text-slate-300",
};

function StatusPill({ badge, label }: { badge: StatusBadge; label: string }) {
  return (
    <Badge variant="outline" data-slot="status-badge" data-tone={badge.tone} className={toneClasses[badge.tone]}>
      {label}
    </Badge>
  );
}

function CancelButton({ rowKey, canceling, onCancel }: { rowKey: string; canceling: boolean; onCancel: (rowKey: string) => void }) {
  const { t } = useShown("ffmpeg");
  return (
    <Button
      variant="destructive"
      size="sm"
      data-slot="cancel-download"
      disabled={canceling}
      onClick={() => onCancel(rowKey)}
    >
      {canceling ? t("actions.canceling") : t("actions.cancel_download")}
    </Button>
  );
}

export default function VersionManagerPage() {
  // Its namespace is loaded by the page itself, not by the route.
  const { t, i18n } = useShown("ffmpeg");
  const remoteVersions = useFfmpegStore((s) => s.remoteVersions);
  const installedVersions = useFfmpegStore((s) => s.installedVersions);
  const sourceMessage = useFfmpegStore((s) => s.sourceMessage);
  const busyRowKey = useFfmpegStore((s) => s.busyRowKey);
  const isRefreshingRemote = useFfmpegStore((s) => s.isRefreshingRemote);
  const downloadProgress = useFfmpegStore((s) => s.downloadProgress);
  const cancelingRowKey = useFfmpegStore((s) => s.cancelingRowKey);
  const [pendingOverwrite, setPendingOverwrite] = useState<RemoteVersionRow | null>(null);

  useEffect(() => {
    void useFfmpegStore.getState().init();
  }, [i18n.language]);

  const downloaded = useMemo(() => downloadedKeys(installedVersions), [installedVersions]);
  const ordered = useMemo(() => installedOrder(installedVersions, downloadProgress), [installedVersions, downloadProgress]);

  const startDownload = async (rowKey: string) => {
    try {
      await useFfmpegStore.getState().downloadVersion(rowKey);
    } catch (error) {
      toast.error(() => downloadErrorText(error, t));
    }
  };

  const cancelDownload = async (rowKey: string) => {
    try {
      await useFfmpegStore.getState().cancelDownload(rowKey);
    } catch (error) {
      toast.error(() => actionErrorText(error, "toast.cancel_download_failed", t));
    }
  };

  const activate = async (rowKey: string) => {
    try {
      await useFfmpegStore.getState().activateVersion(rowKey, { quietEnsure: true });
      toast.success(() => t("toast.activated"));
    } catch (error) {
      toast.error(() => actionErrorText(error, "toast.activate_failed", t));
    }
  };

  const remove = async (rowKey: string) => {
    try {
      await useFfmpegStore.getState().deleteVersion(rowKey);
      toast.success(() => t("toast.deleted"));
    } catch (error) {
      toast.error(() => actionErrorText(error, "toast.delete_failed", t));
    }
  };

  const refresh = async () => {
    try {
      const result = await useFfmpegStore.getState().refreshRemoteVersions();
      toast.success(
        outsideSentence((values) => t("toast.refreshed", { ...values, fetched: result?.fetched ?? 0, updated: result?.updated ?? 0 }), {
          source: result?.source,
        }),
      );
    } catch (error) {
      toast.error(() => actionErrorText(error, "toast.load_list_failed", t));
    }
  };

  const confirmOverwrite = () => {
    const row = pendingOverwrite;
    setPendingOverwrite(null);
    if (row) void startDownload(row.rowKey);
  };

  const installedLine = (entry: FfmpegVersion) => {
    const downloading = isInstalledDownloading(entry, downloadProgress);
    const percent = downloadProgress[entry.rowKey] ?? 0;
    const buttons = installedButtons(entry, busyRowKey);
    const badge = installedBadge(entry, downloadProgress);
    return (
      <li
        key={entry.rowKey}
        data-slot="installed-version"
        data-row-key={entry.rowKey}
        className="bg-card flex flex-wrap items-center gap-3 rounded-lg border px-4 py-3"
      >
        <span data-slot="installed-label" className="min-w-0 font-medium break-all">
          <OutsideText text={entry.version} /> (<OutsideText text={osLabel(entry.os, t)} /> /{" "}
          <OutsideText text={archText(entry.os, entry.arch, t)} />)
        </span>
        <StatusPill badge={badge} label={t(badge.key)} />
        {downloading && (
          <div data-slot="download-progress" className="flex min-w-40 flex-1 items-center gap-2">
            <Progress value={percent} className="flex-1" />
            <span data-slot="download-percent" className="text-muted-foreground w-10 text-right text-xs tabular-nums">
              {percent}%
            </span>
          </div>
        )}
        <div className="ml-auto flex items-center gap-2">
          {downloading ? (
            <CancelButton rowKey={entry.rowKey} canceling={cancelingRowKey === entry.rowKey} onCancel={cancelDownload} />
          ) : (
            <>
              <Button
                variant="outline"
                size="sm"
                data-slot="activate-version"
                disabled={buttons.activateDisabled}
                onClick={() => void activate(entry.rowKey)}
              >
                {t(buttons.activateKey)}
              </Button>
              <Button
                variant="destructive"
                size="sm"
                data-slot="delete-version"
                disabled={buttons.deleteDisabled}
                onClick={() => void remove(entry.rowKey)}
              >
                {t("actions.delete")}
              </Button>
            </>
          )}
        </div>
      </li>
    );
  };

  const remoteAction = (row: RemoteVersionRow) => {
    if (isRemoteDownloading(row, downloadProgress))
      return <CancelButton rowKey={row.rowKey} canceling={cancelingRowKey === row.rowKey} onCancel={cancelDownload} />;
    const isDownloaded = isRemoteDownloaded(row, downloaded);
    return (
      <Button
        variant={isDownloaded ? "outline" : "default"}
        size="sm"
        data-slot="download-version"
        onClick={() => (isDownloaded ? setPendingOverwrite(row) : void startDownload(row.rowKey))}
      >
        {isDownloaded ? t("actions.downloaded") : t("actions.download")}
      </Button>
    );
  };

  const stickyRight = "sticky right-0 z-10 text-right shadow-[-1px_0_0_var(--border)]";

  return (
    <ManagerFrame page="version-manager" title={t("page.title")} description={t("page.description")}>
      <section data-slot="installed-versions" className="flex flex-col gap-3">
        <h2 className="text-lg font-semibold">{t("installed.title")}</h2>
        {ordered.length === 0 ? (
          <p data-slot="installed-empty" className="text-muted-foreground text-sm">
            {t("installed.empty")}
          </p>
        ) : (
          <ul className="flex flex-col gap-2">{ordered.map(installedLine)}</ul>
        )}
      </section>

      <Card data-slot="remote-versions" className="gap-4">
        <CardHeader className="gap-1">
          <div className="flex items-center justify-between gap-3">
            <CardTitle className="text-lg">{t("remote.title")}</CardTitle>
            <Button
              variant="outline"
              size="sm"
              data-slot="refresh-remote"
              disabled={isRefreshingRemote}
              onClick={() => void refresh()}
            >
              <RefreshCw className={mergeClassNames(isRefreshingRemote && "animate-spin")} />
              {isRefreshingRemote ? t("source.loading") : t("actions.refresh_remote")}
            </Button>
          </div>
          <CardDescription>{t("remote.description")}</CardDescription>
          <p data-slot="source-message" className="text-muted-foreground min-h-4 text-xs">
            {sourceMessageText(sourceMessage, t)}
          </p>
        </CardHeader>
        <CardContent>
          <Table
            data-slot="remote-table"
            className="min-w-[860px]"
            wrapperClassName="rounded-lg border"
          >
            <TableHeader className="bg-muted">
              <TableRow className="hover:bg-muted">
                <TableHead>{t("table.source")}</TableHead>
                <TableHead>{t("table.version")}</TableHead>
                <TableHead>{t("table.status")}</TableHead>
                <TableHead>{t("table.arch")}</TableHead>
                <TableHead>{t("table.release_date")}</TableHead>
                <TableHead className={mergeClassNames(stickyRight, "bg-muted")}>{t("table.actions")}</TableHead>
              </TableRow>
            </TableHeader>
            <TableBody>
              {remoteVersions.map((row) => {
                const badge = remoteBadge(row, downloaded, downloadProgress);
                return (
                  <TableRow key={row.rowKey} data-slot="remote-version" data-row-key={row.rowKey} className="group">
                    <TableCell>
                      <OutsideText text={row.source} />
                    </TableCell>
                    <TableCell className="font-medium">
                      <OutsideText text={row.version} />
                    </TableCell>
                    <TableCell>
                      <StatusPill badge={badge} label={t(badge.key)} />
                    </TableCell>
                    <TableCell>
                      <OutsideText text={row.arch} />
                    </TableCell>
                    <TableCell className="text-muted-foreground">
                      <OutsideText text={row.releaseDate} />
                    </TableCell>
                    <TableCell className={mergeClassNames(stickyRight, "bg-card group-hover:bg-muted")}>
                      {remoteAction(row)}
                    </TableCell>
                  </TableRow>
                );
              })}
            </TableBody>
          </Table>
        </CardContent>
      </Card>

      <Dialog open={pendingOverwrite !== null} onOpenChange={(open) => !open && setPendingOverwrite(null)}>
        <DialogContent data-slot="overwrite-dialog">
          <DialogHeader>
            <DialogTitle>{t("confirm.overwrite_download.title")}</DialogTitle>
            <DialogDescription>
              {outsideSentence((values) => t("confirm.overwrite_download.description", values), {
                version: pendingOverwrite?.version || "-",
              })}
            </DialogDescription>
          </DialogHeader>
          <DialogFooter>
            <Button variant="outline" data-slot="overwrite-cancel" onClick={() => setPendingOverwrite(null)}>
              {t("confirm.overwrite_download.cancel")}
            </Button>
            <Button data-slot="overwrite-confirm" onClick={confirmOverwrite}>
              {t("confirm.overwrite_download.confirm")}
            </Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </ManagerFrame>
  );
}
