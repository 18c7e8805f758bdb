// The model files that FFmpeg filters need, as cards: a summary, search and status filter,
// download with live progress, removal, and the local path in the form filter options take.
// The list and its downloads live in the model store, which the page resets when it goes.
import { useCallback, useEffect, useMemo, useState } from "react";
import { Download, FileText, LoaderCircle, Trash2 } from "lucide-react";
import { useShown } from "@/hooks/useShown";
import { toast } from "@/components/ui/sonner";
import type { FfmpegModel } from "@/bridge/types";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "@/components/ui/card";
import { Input } from "@/components/ui/input";
import { outsideSentence } from "@/components/ui/outside-sentence";
import { OutsideText } from "@/components/ui/outside-text";
import { Progress } from "@/components/ui/progress";
import { mergeClassNames } from "@/lib/utils";
import { useModelStore } from "@/stores/model_store";
import {
  cardButtons,
  downloadedCount,
  ffmpegPathForm,
  fileSizeText,
  filterModels,
  isModelDownloading,
  modelBadge,
  statusFilters,
  type BadgeTone,
  type ProgressMap,
  type StatusFilter,
} from "./modelManager";
import { ManagerFrame } from "./ManagerFrame";
import { actionErrorText } from "./versionManager";

const toneClasses: Record<BadgeTone, string> = {
  blue: "border-sky-200 bg-sky-100 text-sky-800 dark:border-sky-800 dark:bg-sky-950 dark:text-sky-300",
  red: "border-rose-200 bg-rose-100 text-rose-800 dark:border-rose-800 dark:bg-rose-950 dark:text-rose-300",
  green: "border-emerald-200 bg-emerald-100 text-emerald-800 dark:border-emerald-800 dark:bg-emerald-950 dark:text-emerald-300",
  grey: "border-slate-200 bg-slate-100 text-slate-600 dark:border-slate-700 dark:bg-slate-800 dark:text-slate-300",
};

const codeBox = "bg-muted/50 rounded-md border px-3 py-2 font-mono text-xs break-all";

function SummaryCard({ slot, label, value }: { slot: string; label: string; value: number }) {
  return (
    <Card data-slot={slot} className="gap-1 py-4">
      <CardContent className="flex flex-col gap-1">
        <span className="text-muted-foreground text-sm">{label}</span>
        <span data-slot="summary-value" className="text-2xl font-semibold tabular-nums">
          {value}
        </span>
      </CardContent>
    </Card>
  );
}

interface ModelCardProps {
  model: FfmpegModel;
  busyId: string | null;
  progress: ProgressMap;
  onDownload: (model: FfmpegModel) => void;
  onDelete: (model: FfmpegModel) => void;
  onCopy: (model: FfmpegModel) => void;
}

function ModelCard({ model, busyId, progress, onDownload, onDelete, onCopy }: ModelCardProps) {
  const { t } = useShown("ffmpeg");
  const badge = modelBadge(model, progress);
  const buttons = cardButtons(model, busyId, progress);
  const downloading = isModelDownloading(model, progress);
  const percent = progress[model.id] ?? 0;
  const localPath = ffmpegPathForm(model.localPath);
  const downloadLabel =
    buttons.downloadPercent === null ? t(buttons.downloadKey) : `${t(buttons.downloadKey)} ${buttons.downloadPercent}%`;

  return (
    <Card data-slot="model-card" data-model-id={model.id} className="gap-4">
      <CardHeader className="grid-cols-[1fr_auto] gap-3">
        <div className="flex min-w-0 flex-col gap-1.5">
          <CardTitle className="text-base break-words">
            <OutsideText text={model.name} />
          </CardTitle>
          <p className="text-muted-foreground line-clamp-2 text-sm">
            <OutsideText text={model.description || "-"} />
          </p>
        </div>
        <Badge
          variant="outline"
          data-slot="model-status"
          data-tone={badge.tone}
          className={mergeClassNames("self-start", toneClasses[badge.tone])}
        >
          {t(badge.key)}
        </Badge>
      </CardHeader>
      <CardContent className="flex flex-1 flex-col gap-3 text-sm">
        <div data-slot="model-facts" className="text-muted-foreground flex flex-wrap gap-x-4 gap-y-1">
          <span>
            {t("modelManager.card.type")}: <OutsideText text={model.modelType} className="text-foreground" />
          </span>
          <span>
            {t("modelManager.card.provider")}: <OutsideText text={model.provider} className="text-foreground" />
          </span>
          <span>
            {t("modelManager.card.size")}:{" "}
            <span data-slot="model-size" className="text-foreground">
              {fileSizeText(model.fileSize)}
            </span>
          </span>
        </div>

        {downloading && (
          <div data-slot="model-progress" className="flex flex-col gap-2 rounded-md border px-3 py-2">
            <div className="flex items-center justify-between text-xs">
              <span>{t("modelManager.status.downloading")}</span>
              <span data-slot="model-percent" className="tabular-nums">
                {percent}%
              </span>
            </div>
            <Progress value={percent} />
          </div>
        )}

        <div className="flex flex-col gap-1">
          <span className="text-muted-foreground text-xs">{t("modelManager.card.address")}</span>
          <div data-slot="model-url" className={codeBox}>
            <OutsideText text={model.downloadUrl || "-"} />
          </div>
        </div>
        <div className="flex flex-col gap-1">
          <span className="text-muted-foreground text-xs">{t("modelManager.card.local_path")}</span>
          <div data-slot="model-local-path" className={codeBox}>
            {localPath === null ? t("modelManager.card.not_downloaded") : <OutsideText text={localPath} />}
          </div>
        </div>
        <div data-slot="model-hint" className="flex flex-col gap-1 rounded-md border border-dashed px-3 py-2">
          <span className="text-xs font-medium">{t("modelManager.card.command_hint_title")}</span>
          <span className="text-muted-foreground text-xs break-words">
            {model.commandHint ? <OutsideText text={model.commandHint} /> : t("modelManager.card.command_hint_empty")}
          </span>
        </div>

        <div className="mt-auto flex flex-wrap gap-2 pt-1">
          <Button
            size="sm"
            data-slot="model-download"
            disabled={buttons.downloadDisabled}
            onClick={() => onDownload(model)}
          >
            {buttons.downloadSpinning ? <LoaderCircle className="animate-spin" /> : <Download />}
            {downloadLabel}
          </Button>
          <Button
            size="sm"
            variant="destructive"
            data-slot="model-delete"
            disabled={buttons.deleteDisabled}
            onClick={() => onDelete(model)}
          >
            <Trash2 />
            {t("modelManager.actions.delete")}
          </Button>
          <Button
            size="sm"
            variant="outline"
            data-slot="model-copy"
            disabled={buttons.copyDisabled}
            onClick={() => onCopy(model)}
          >
            <FileText />
            {t("modelManager.actions.copy_local_path")}
          </Button>
        </div>
      </CardContent>
    </Card>
  );
}

export default function ModelManagerPage() {
  const { t, i18n } = useShown("ffmpeg");
  const { models, loading, busyId, progress } = useModelStore();
  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState<StatusFilter>("all");

  const load = useCallback(async () => {
    try {
      await useModelStore.getState().load();
    } catch (error) {
      toast.error(() => actionErrorText(error, "modelManager.toast.load_failed", t));
    }
  }, [t]);

  useEffect(() => {
    void load();
  }, [load, i18n.language]);

  // The list lives as long as the page.
  useEffect(() => () => useModelStore.getState().reset(), []);

  const filtered = useMemo(() => filterModels(models, filter, search, progress), [models, filter, search, progress]);

  const download = async (model: FfmpegModel) => {
    try {
      await useModelStore.getState().download(model.id);
      toast.success(() => outsideSentence((values) => t("modelManager.toast.downloaded", values), { name: model.name }));
      void load();
    } catch (error) {
      toast.error(() => actionErrorText(error, "modelManager.toast.download_failed", t));
    }
  };

  const remove = async (model: FfmpegModel) => {
    try {
      await useModelStore.getState().remove(model.id);
      toast.success(() => outsideSentence((values) => t("modelManager.toast.deleted", values), { name: model.name }));
      void load();
    } catch (error) {
      toast.error(() => actionErrorText(error, "modelManager.toast.delete_failed", t));
    }
  };

  const copyPath = async (model: FfmpegModel) => {
    const text = (ffmpegPathForm(model.localPath) ?? "").trim();
    if (text === "") return;
    try {
      await navigator.clipboard.writeText(text);
      toast.success(() => t("modelManager.toast.copied_local_path"));
    } catch (error) {
      toast.error(() => actionErrorText(error, "modelManager.toast.copy_failed", t));
    }
  };

  let grid;
  if (loading) {
    grid = (
      <Card data-slot="models-loading" className="text-muted-foreground col-span-full items-center py-10 text-sm">
        {t("modelManager.state.loading")}
      </Card>
    );
  } else if (filtered.length === 0) {
    grid = (
      <Card data-slot="models-empty" className="text-muted-foreground col-span-full items-center py-10 text-sm">
        {t("modelManager.state.empty")}
      </Card>
    );
  } else {
    grid = filtered.map((model) => (
      <ModelCard
        key={model.id}
        model={model}
        busyId={busyId}
        progress={progress}
        onDownload={(m) => void download(m)}
        onDelete={(m) => void remove(m)}
        onCopy={(m) => void copyPath(m)}
      />
    ));
  }

  return (
    <ManagerFrame
      page="model-manager"
      title={t("modelManager.page.title")}
      description={t("modelManager.page.description")}
    >
      <section className="grid grid-cols-3 gap-4">
        <SummaryCard slot="summary-total" label={t("modelManager.summary.total")} value={models.length} />
        <SummaryCard
          slot="summary-downloaded"
          label={t("modelManager.summary.downloaded")}
          value={downloadedCount(models)}
        />
        <SummaryCard slot="summary-filtered" label={t("modelManager.summary.filtered")} value={filtered.length} />
      </section>

      <section className="flex flex-wrap items-center gap-3">
        <Input
          data-slot="model-search"
          className="max-w-sm flex-1"
          value={search}
          placeholder={t("modelManager.filters.search_placeholder")}
          onChange={(event) => setSearch(event.target.value)}
        />
        <div className="flex flex-wrap gap-2">
          {statusFilters.map((value) => (
            <Button
              key={value}
              size="sm"
              variant={filter === value ? "default" : "outline"}
              data-slot="status-filter"
              data-value={value}
              aria-pressed={filter === value}
              onClick={() => setFilter(value)}
            >
              {t(`modelManager.filters.status.${value}`)}
            </Button>
          ))}
        </div>
      </section>

      <section data-slot="model-grid" className="grid grid-cols-1 gap-4 md:grid-cols-2 xl:grid-cols-3">
        {grid}
      </section>
    </ManagerFrame>
  );
}
