// The recorded media tasks, newest first, ten to a page, searched and sorted by the native side.
import type { Drawn, ShownTranslate } from "@/i18n/shown";
import { type ComponentProps, useEffect, useMemo, useRef, useState, useTransition } from "react";
import { ArrowUpDown, CircleAlert, FolderOpen } from "lucide-react";
import { useShown } from "@/hooks/useShown";
import { toast } from "@/components/ui/sonner";
import { createColumnHelper, rowSortingFeature, tableFeatures, useTable } from "@tanstack/react-table";
import type { TaskHistoryItem } from "@/bridge/types";
import { Button } from "@/components/ui/button";
import { EllipsisName } from "@/components/ui/ellipsis-name";
import { FailedRow } from "@/components/ui/failed-row";
import { Fixed } from "@/components/ui/fixed-text";
import { OutsideText } from "@/components/ui/outside-text";
import { SearchBox } from "@/components/ui/search-box";
import { Table, TableBody, TableCell, TableHead, TableHeader, TableRow } from "@/components/ui/table";
import { TextTooltip } from "@/components/ui/tooltip";
import { useDebouncedSearch } from "@/hooks/useDebouncedSearch";
import { fixedTexts } from "@/i18n/fixedTexts";
import { errorText } from "@/lib/errorText";
import { revealItemInDir } from "@/lib/reveal";
import { mergeClassNames } from "@/lib/utils";
import { RouteLoader } from "@/router/RouteLoader";
import { useAppStore } from "@/stores/app_store";
import { useSecondClock } from "@/stores/secondClock";
import { useTaskHistoryStore, type HistoryPage } from "@/stores/taskHistoryStore";
import {
  errorTooltip,
  fileStem,
  formatDuration,
  formatStartedAt,
  historyPageSize,
  historyRequest,
  initialSorting,
  isLive,
  nextSorting,
  openTarget,
  outputFormat,
  statusKey,
  statusTone,
  taskDurationSeconds,
  type SortColumn,
  type SortEntry,
  type StatusTone,
} from "./taskHistory";

const SEARCH_DELAY_MS = 300;
const COLUMN_COUNT = 8;

const toneClasses: Record<StatusTone, string> = {
  green: "text-emerald-600 dark:text-emerald-400",
  blue: "text-sky-600 dark:text-sky-400",
  red: "text-rose-600 dark:text-rose-400",
  grey: "text-slate-500 dark:text-slate-400",
  muted: "text-muted-foreground",
};

const features = tableFeatures({ rowSortingFeature });
const helper = createColumnHelper<typeof features, TaskHistoryItem>();

export async function openTaskOutput(outputPath: string | null | undefined, t: ShownTranslate): Promise<void> {
  if (!outputPath) {
    toast.error(() => t("errors.output_missing"));
    return;
  }
  const target = openTarget(outputPath);
  console.info("Opening folder:", target);
  try {
    await revealItemInDir(target);
  } catch (error) {
    console.error("Failed to open folder:", error);
    toast.error(() => t("errors.open_folder"));
  }
}

function SortButton({ label, column, onSort }: { label: string; column: SortColumn; onSort: (column: SortColumn) => void }) {
  return (
    <Button
      variant="ghost"
      size="sm"
      data-slot="sort-button"
      data-column={column}
      className="-ml-2 h-7 px-2"
      onClick={() => onSort(column)}
    >
      {label}
      <ArrowUpDown className="size-3.5" />
    </Button>
  );
}

// A running task's time reads the clock; a finished one's is fixed and reads nothing.
function LiveDuration({ row }: { row: TaskHistoryItem }) {
  const now = useSecondClock();
  return formatDuration(taskDurationSeconds(row, now));
}

function DurationCell({ row }: { row: TaskHistoryItem }) {
  return (
    <span className="tabular-nums">
      {isLive(row.status) ? <LiveDuration row={row} /> : formatDuration(taskDurationSeconds(row, 0))}
    </span>
  );
}

function buildColumns(t: ShownTranslate, pageIndex: number, onSort: (column: SortColumn) => void) {
  return helper.columns([
    helper.display({
      id: "index",
      header: () => t("table.index"),
      cell: (info) => pageIndex * historyPageSize + info.row.index + 1,
    }),
    helper.accessor((row) => row.output_path ?? "", {
      id: "output_name",
      header: () => <SortButton label={t("table.output_name")} column="output_name" onSort={onSort} />,
      cell: (info) => (
        <EllipsisName name={fileStem(info.getValue())} startCount={16} endCount={6} />
      ),
    }),
    helper.accessor("created_at", {
      id: "created_at",
      header: () => <SortButton label={t("table.started_at")} column="created_at" onSort={onSort} />,
      cell: (info) => <span className="tabular-nums">{formatStartedAt(info.getValue())}</span>,
    }),
    helper.accessor("task_type", {
      id: "task_type",
      header: () => t("table.task_type"),
      cell: (info) => <OutsideText text={info.getValue()} />,
    }),
    helper.accessor("status", {
      id: "status",
      header: () => t("table.status"),
      cell: (info) => {
        const status = info.getValue();
        const key = statusKey(status);
        return (
          <span data-slot="task-status" className={mergeClassNames("inline-flex items-center gap-1", toneClasses[statusTone(status)])}>
            {key ? t(key) : <OutsideText text={status} />}
            {status === "error" && (
              // Focused, the icon opens the error and the arrow and page keys scroll it.
              <ErrorTooltip message={info.row.original.error_message} t={t}>
                <button
                  type="button"
                  aria-label={fixedTexts.history.errorDetail.text}
                  lang={fixedTexts.history.errorDetail.lang}
                  data-slot="error-detail"
                  className="rounded-sm outline-none focus-visible:ring-2 focus-visible:ring-rose-400"
                >
                  <CircleAlert className="size-4" />
                </button>
              </ErrorTooltip>
            )}
          </span>
        );
      },
    }),
    helper.display({
      id: "output_duration",
      header: () => t("table.duration"),
      cell: (info) => <DurationCell row={info.row.original} />,
    }),
    helper.accessor((row) => outputFormat(row.output_path), {
      id: "file_format",
      header: () => t("table.format"),
      cell: (info) => <OutsideText text={info.getValue()} />,
    }),
    helper.display({
      id: "actions",
      header: () => t("table.actions"),
      cell: (info) => (
        <TextTooltip content={t("actions.open_folder")} side="left">
          <Button
            variant="ghost"
            size="icon-sm"
            data-slot="open-folder"
            aria-label={t("actions.open_folder")}
            onClick={() => void openTaskOutput(info.row.original.output_path, t)}
          >
            <FolderOpen />
          </Button>
        </TextTooltip>
      ),
    }),
  ]);
}


const emptyPage: HistoryPage = { rows: [], hasMore: false };

const stickyRight = "sticky right-0 z-10 shadow-[-1px_0_0_var(--border)]";

// A task's error as its own text, or the fixed text where it has none.
function ErrorTooltip({ message, t, children }: { message: string | null | undefined; t: ShownTranslate; children: ComponentProps<typeof TextTooltip>["children"] }) {
  const tip = errorTooltip(message, t);
  return typeof tip === "string" ? (
    <TextTooltip text={tip} side="top" className="max-w-md font-mono">
      {children}
    </TextTooltip>
  ) : (
    <TextTooltip content={<Fixed text={tip} />} side="top" className="max-w-md font-mono">
      {children}
    </TextTooltip>
  );
}

export default function TaskHistoryPage() {
  const { t } = useShown("tasks");
  const [sorting, setSorting] = useState<SortEntry[]>(initialSorting);
  const [pageIndex, setPageIndex] = useState(0);
  const [reply, setReply] = useState<HistoryPage>(emptyPage);
  // The mount asks for the first page at once: from the first frame a request is under way.
  const [loading, setLoading] = useState(true);
  // Why the newest request failed, until one succeeds: with no rows to keep, the page says
  // so rather than claim an empty history.
  const [failure, setFailure] = useState<Drawn | null>(null);
  // A reply is shown as one low-priority update: typing in the search box stays quick while a
  // page of rows is drawn, and the rows dim until it is.
  const [displayPending, startDisplay] = useTransition();
  const { rows, hasMore } = reply;
  const latestRequest = useRef(0);

  useEffect(() => {
    useAppStore.getState().resetUnreadFinishedCount();
  }, []);

  const {
    input: searchText,
    setInput: setSearchText,
    applied: keyword,
  } = useDebouncedSearch(SEARCH_DELAY_MS, () => setPageIndex(0));

  useEffect(() => {
    const request = historyRequest(pageIndex, sorting, keyword);
    // Only the newest request may show its reply, so a slow old one never replaces it.
    const id = ++latestRequest.current;
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the rows dim while the request they wait for runs
    setLoading(true);
    void useTaskHistoryStore
      .getState()
      .loadPage(request)
      .then((page) => {
        if (id !== latestRequest.current) return;
        startDisplay(() => {
          setReply(page);
          setFailure(null);
        });
      })
      .catch((error) => {
        console.error("Failed to fetch task history:", error);
        toast.error(() => t("errors.fetch_local"));
        if (id === latestRequest.current) setFailure(errorText(error));
      })
      .finally(() => {
        if (id === latestRequest.current) setLoading(false);
      });
  }, [pageIndex, sorting, keyword, t]);

  const columns = useMemo(
    () => buildColumns(t, pageIndex, (column) => setSorting((current) => nextSorting(current, column))),
    [t, pageIndex],
  );
  const table = useTable({
    features,
    columns,
    data: rows,
    state: { sorting },
    onSortingChange: setSorting,
    manualSorting: true,
    getRowId: (row) => row.id,
  });

  // A reply waiting to be drawn is no empty history: until its rows show, the page waits as
  // it does for the request.
  const waiting = loading || displayPending;
  const dimmed = waiting && rows.length > 0;

  return (
    <div data-page="tasks" className="flex h-full w-full flex-col gap-4 overflow-hidden p-6">
      <header className="flex items-center justify-between gap-4">
        <h1 className="text-2xl font-semibold tracking-tight">{t("title")}</h1>
        <SearchBox
          data-slot="history-search"
          value={searchText}
          onChange={(event) => setSearchText(event.target.value)}
          placeholder={t("search.placeholder")}
        />
      </header>

      <div className="min-h-0 flex-1">
        <Table data-slot="history-table" wrapperClassName="h-full overflow-auto rounded-lg border">
          <TableHeader className="bg-muted sticky top-0 z-20">
            {table.getHeaderGroups().map((group) => (
              <TableRow key={group.id} className="hover:bg-muted">
                {group.headers.map((header) => (
                  <TableHead
                    key={header.id}
                    data-column={header.column.id}
                    className={mergeClassNames(header.column.id === "actions" && [stickyRight, "bg-muted"])}
                  >
                    <table.FlexRender header={header} />
                  </TableHead>
                ))}
              </TableRow>
            ))}
          </TableHeader>
          <TableBody data-slot="history-body" className={mergeClassNames(dimmed && "opacity-80")}>
            {waiting && rows.length === 0 ? (
              <TableRow>
                <TableCell colSpan={COLUMN_COUNT} data-slot="history-loading" className="h-40 [&_.loader-wrapper]:top-0">
                  <RouteLoader />
                </TableCell>
              </TableRow>
            ) : rows.length === 0 && failure !== null ? (
              <FailedRow slot="history-failed" colSpan={COLUMN_COUNT} title={t("errors.fetch_local")} failure={failure} />
            ) : rows.length === 0 ? (
              <TableRow>
                <TableCell data-slot="history-empty" colSpan={COLUMN_COUNT} className="text-muted-foreground h-24 text-center">
                  {t("empty")}
                </TableCell>
              </TableRow>
            ) : (
              <>
                {table.getRowModel().rows.map((row) => (
                  <TableRow key={row.id} data-slot="history-row" data-task-id={row.original.id} className="group">
                    {row.getAllCells().map((cell) => (
                      <TableCell
                        key={cell.id}
                        data-column={cell.column.id}
                        className={mergeClassNames(cell.column.id === "actions" && [stickyRight, "bg-background group-hover:bg-muted"])}
                      >
                        <table.FlexRender cell={cell} />
                      </TableCell>
                    ))}
                  </TableRow>
                ))}
                {dimmed && (
                  <TableRow>
                    <TableCell colSpan={COLUMN_COUNT} className="text-muted-foreground text-center text-xs">
                      {t("refresh")}
                    </TableCell>
                  </TableRow>
                )}
              </>
            )}
          </TableBody>
        </Table>
      </div>

      <div data-slot="history-paging" className="flex items-center justify-end gap-2">
        <span data-slot="history-page" className="text-muted-foreground text-sm">
          {t("page", { page: pageIndex + 1 })}
        </span>
        <Button
          variant="outline"
          size="sm"
          data-slot="history-prev"
          disabled={pageIndex === 0 || loading}
          onClick={() => setPageIndex((page) => Math.max(0, page - 1))}
        >
          {t("pagination.prev")}
        </Button>
        <Button
          variant="outline"
          size="sm"
          data-slot="history-next"
          disabled={!hasMore || loading}
          onClick={() => setPageIndex((page) => page + 1)}
        >
          {t("pagination.next")}
        </Button>
      </div>
    </div>
  );
}
