// The user's favourite commands, ten to a page: search, sort, use one in the workbench,
// delete one, and synchronise with the account.
import { outside, type Drawn } from "@/i18n/shown";
import { useEffect, useRef, useState } from "react";
import { ArrowUpDown, RefreshCw } from "lucide-react";
import { useShown } from "@/hooks/useShown";
import { useNavigate } from "react-router";
import { toast } from "@/components/ui/sonner";
import type { FavoriteCommandItem } from "@/bridge/types";
import { AuthDialog } from "@/auth/AuthDialog";
import { hasDesktopAccessToken } from "@/auth/desktopAuthStore";
import { Button } from "@/components/ui/button";
import { EllipsisName } from "@/components/ui/ellipsis-name";
import { FailedRow } from "@/components/ui/failed-row";
import { SearchBox } from "@/components/ui/search-box";
import { Table, TableBody, TableCell, TableHead, TableHeader, TableRow } from "@/components/ui/table";
import { TextTooltip } from "@/components/ui/tooltip";
import { useDebouncedSearch } from "@/hooks/useDebouncedSearch";
import { errorText, failureText } from "@/lib/errorText";
import { localDateTime, mergeClassNames } from "@/lib/utils";
import { RouteLoader } from "@/router/RouteLoader";
import { routePaths } from "@/router/routePaths";
import { useFavoriteCommandsStore, type FavoritePage } from "@/stores/favoriteCommandsStore";
import { useFavoriteSyncStore } from "@/stores/favoriteSyncStore";
import {
  FAVORITES_PAGE_SIZE,
  FAVORITES_SEARCH_DEBOUNCE_MS,
  formatFavoriteTime,
  initialFavoriteSorting,
  nextFavoriteSorting,
  type FavoriteSortColumn,
  type FavoriteSortEntry,
} from "./favoriteCommands";

const COLUMN_COUNT = 6;
const stickyRight = "sticky right-0 z-10 min-w-[180px] shadow-[-1px_0_0_var(--border)]";

export default function FavoriteCommandsPage() {
  const { t } = useShown("ffmpeg", { keyPrefix: "favoriteCommandsPage" });
  const navigate = useNavigate();
  const syncing = useFavoriteSyncStore((s) => s.syncing);
  const lastSyncAt = useFavoriteSyncStore((s) => s.lastSyncAt);
  const syncError = useFavoriteSyncStore((s) => s.syncError);

  const [shown, setShown] = useState<FavoritePage>({ rows: [], hasNext: false, matched: 0 });
  const [loading, setLoading] = useState(false);
  // Why the newest load failed, until one succeeds: an empty table would claim there is nothing.
  const [failure, setFailure] = useState<Drawn | null>(null);
  const [sorting, setSorting] = useState<FavoriteSortEntry[]>(initialFavoriteSorting);
  const [pageIndex, setPageIndex] = useState(0);
  const [reloads, setReloads] = useState(0);
  const [signInOpen, setSignInOpen] = useState(false);
  const latestLoad = useRef(0);

  const {
    input: searchInput,
    setInput: setSearchInput,
    applied: search,
  } = useDebouncedSearch(FAVORITES_SEARCH_DEBOUNCE_MS, () => setPageIndex(0));

  useEffect(() => {
    const id = ++latestLoad.current;
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the spinner shows while the load it waits for runs
    setLoading(true);
    void useFavoriteCommandsStore
      .getState()
      .loadPage({ search, pageIndex, sorting })
      .then((next) => {
        if (id !== latestLoad.current) return;
        setShown(next);
        setFailure(null);
      })
      .catch((error: unknown) => {
        if (id !== latestLoad.current) return;
        toast.error(failureText(error, () => t("toast.load_failed")));
        setFailure(errorText(error));
      })
      .finally(() => {
        if (id === latestLoad.current) setLoading(false);
      });
  }, [search, pageIndex, sorting, reloads, t]);

  // One silent sync when the page is shown; it reloads the list when it moved anything.
  useEffect(() => {
    let shownNow = true;
    void useFavoriteSyncStore
      .getState()
      .syncNow({ silent: true })
      .then((result) => {
        if (shownNow && result && (result.pushed > 0 || result.pulled > 0)) setReloads((n) => n + 1);
      });
    return () => {
      shownNow = false;
    };
  }, []);

  const sortBy = (column: FavoriteSortColumn) => {
    setSorting((current) => nextFavoriteSorting(current, column));
    setPageIndex(0);
  };

  const use = (row: FavoriteCommandItem) => {
    const command = row.command.trim();
    if (command === "") {
      toast.warning(() => t("toast.command_empty"));
      return;
    }
    void navigate(`${routePaths.home}?commandText=${encodeURIComponent(command)}`);
  };

  const remove = async (row: FavoriteCommandItem) => {
    try {
      await useFavoriteCommandsStore.getState().remove(row.id);
    } catch (error) {
      toast.error(failureText(error, () => t("toast.delete_failed")));
      return;
    }
    toast.success(() => t("toast.deleted"));
    if (shown.rows.length <= 1 && pageIndex > 0) setPageIndex((index) => index - 1);
    else setReloads((n) => n + 1);
  };

  const runSync = async () => {
    try {
      const result = await useFavoriteSyncStore.getState().syncNow();
      if (!result) return;
      setReloads((n) => n + 1);
      toast.success(() => t("toast.synced", { pushed: result.pushed, pulled: result.pulled }));
    } catch (error) {
      toast.error(failureText(error, () => t("toast.sync_failed")));
    }
  };

  const syncNow = () => {
    if (!hasDesktopAccessToken()) {
      setSignInOpen(true);
      return;
    }
    void runSync();
  };

  const sortHeader = (label: string, column: FavoriteSortColumn) => (
    <Button variant="ghost" size="sm" data-slot="sort-button" data-column={column} className="-ml-2 h-7 px-2" onClick={() => sortBy(column)}>
      {label}
      <ArrowUpDown className="size-3.5" />
    </Button>
  );

  const { rows, hasNext, matched } = shown;

  return (
    <div data-page="favorite-commands" className="flex h-full w-full flex-col gap-3 overflow-hidden p-6">
      <header className="flex items-center justify-between gap-4">
        <h1 className="text-2xl font-semibold tracking-tight">{t("title")}</h1>
        <div className="flex items-center gap-2">
          <Button variant="outline" size="sm" data-slot="sync-now" disabled={syncing} onClick={syncNow}>
            <RefreshCw className={mergeClassNames(syncing && "animate-spin")} />
            {syncing ? t("actions.syncing") : t("actions.sync_now")}
          </Button>
          <SearchBox
            data-slot="favorite-search"
            value={searchInput}
            onChange={(event) => setSearchInput(event.target.value)}
            placeholder={t("search.placeholder")}
          />
        </div>
      </header>

      <div data-slot="sync-status" className="text-muted-foreground flex items-center gap-3 text-xs">
        <span>{syncing ? t("sync.syncing_favorites") : t("sync.idle")}</span>
        {lastSyncAt !== null && <span data-slot="last-sync">{t("sync.last_sync", { time: localDateTime(lastSyncAt) })}</span>}
        {syncError !== null && (
          <TextTooltip text={outside(syncError) || t("toast.sync_failed")} side="bottom">
            <button
              type="button"
              data-slot="sync-error"
              onClick={() => useFavoriteSyncStore.getState().clearSyncError()}
              className="text-destructive rounded-sm underline-offset-2 outline-none hover:underline focus-visible:ring-2 focus-visible:ring-ring/50"
            >
              {t("sync.error_click_dismiss")}
            </button>
          </TextTooltip>
        )}
      </div>

      <div className="min-h-0 flex-1">
        <Table data-slot="favorite-table" className="min-w-[1100px]" wrapperClassName="h-full overflow-auto rounded-lg border">
          <TableHeader className="bg-muted sticky top-0 z-20">
            <TableRow className="hover:bg-muted">
              <TableHead>#</TableHead>
              <TableHead>{sortHeader(t("table.title"), "title")}</TableHead>
              <TableHead>{t("table.description")}</TableHead>
              <TableHead>{t("table.command")}</TableHead>
              <TableHead>{sortHeader(t("table.updated_at"), "updatedAt")}</TableHead>
              <TableHead className={mergeClassNames(stickyRight, "bg-muted")}>{t("table.actions")}</TableHead>
            </TableRow>
          </TableHeader>
          <TableBody>
            {loading && rows.length === 0 ? (
              <TableRow>
                <TableCell colSpan={COLUMN_COUNT} data-slot="favorite-loading" className="h-40 [&_.loader-wrapper]:top-0">
                  <RouteLoader />
                </TableCell>
              </TableRow>
            ) : rows.length === 0 && failure !== null ? (
              <FailedRow slot="favorite-failed" colSpan={COLUMN_COUNT} title={t("toast.load_failed")} failure={failure} />
            ) : rows.length === 0 ? (
              <TableRow>
                <TableCell colSpan={COLUMN_COUNT} data-slot="favorite-empty" className="text-muted-foreground h-24 text-center">
                  {t("table.no_data")}
                </TableCell>
              </TableRow>
            ) : (
              rows.map((row, index) => (
                <TableRow key={row.id} data-slot="favorite-row" data-favorite-id={row.id} className="group">
                  <TableCell className="tabular-nums">{pageIndex * FAVORITES_PAGE_SIZE + index + 1}</TableCell>
                  <TableCell data-column="title">
                    <EllipsisName name={row.title} startCount={6} endCount={6} />
                  </TableCell>
                  <TableCell data-column="description" className="max-w-64">
                    {row.description ? (
                      <EllipsisName name={row.description} className="text-muted-foreground line-clamp-2 whitespace-normal" />
                    ) : (
                      <span className="text-muted-foreground">-</span>
                    )}
                  </TableCell>
                  <TableCell data-column="command">
                    <EllipsisName name={row.command} startCount={20} endCount={6} className="font-mono text-xs" />
                  </TableCell>
                  <TableCell data-column="updatedAt" className="tabular-nums">
                    {formatFavoriteTime(row.updatedAt)}
                  </TableCell>
                  <TableCell className={mergeClassNames(stickyRight, "bg-background group-hover:bg-muted")}>
                    <div className="flex items-center gap-2">
                      <Button size="sm" variant="outline" data-slot="favorite-use" onClick={() => use(row)}>
                        {t("actions.use")}
                      </Button>
                      <Button size="sm" variant="destructive" data-slot="favorite-delete" onClick={() => void remove(row)}>
                        {t("actions.delete")}
                      </Button>
                    </div>
                  </TableCell>
                </TableRow>
              ))
            )}
          </TableBody>
        </Table>
      </div>

      <div className="flex items-center justify-end gap-2">
        <span data-slot="favorite-page" className="text-muted-foreground text-sm">
          {search !== ""
            ? t("pagination.page_with_matched", { page: pageIndex + 1, total: matched })
            : t("pagination.page", { page: pageIndex + 1 })}
        </span>
        <Button
          variant="outline"
          size="sm"
          data-slot="favorite-prev"
          disabled={pageIndex === 0 || loading}
          onClick={() => setPageIndex((index) => index - 1)}
        >
          {t("actions.prev")}
        </Button>
        <Button
          variant="outline"
          size="sm"
          data-slot="favorite-next"
          disabled={!hasNext || loading}
          onClick={() => setPageIndex((index) => index + 1)}
        >
          {t("actions.next")}
        </Button>
      </div>
      <AuthDialog
        open={signInOpen}
        onOpenChange={setSignInOpen}
        onSuccess={() => {
          setSignInOpen(false);
          void runSync();
        }}
      />
    </div>
  );
}
