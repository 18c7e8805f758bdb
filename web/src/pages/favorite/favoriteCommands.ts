// What the favourites page computes on its own: search matching, sorting, times, and the
// listing a search runs over.
import type { FavoriteCommandItem } from "@/bridge/types";
import { localDateTime } from "@/lib/utils";

export const FAVORITES_PAGE_SIZE = 10;
export const FAVORITES_SEARCH_DEBOUNCE_MS = 350;
export const FAVORITES_SEARCH_FETCH_LIMIT = 5000;
// The native side answers at most this many rows a call.
export const FAVORITES_LIST_MAX = 200;

export type FavoriteSortColumn = "title" | "updatedAt" | "createdAt";
export interface FavoriteSortEntry {
  id: FavoriteSortColumn;
  desc: boolean;
}

export const initialFavoriteSorting: FavoriteSortEntry[] = [{ id: "updatedAt", desc: true }];

export function filterFavoriteRows(rows: FavoriteCommandItem[], search: string): FavoriteCommandItem[] {
  const needle = search.toLowerCase();
  return rows.filter((row) => `${row.title} ${row.description ?? ""} ${row.command}`.toLowerCase().includes(needle));
}

export function sortFavoriteRows(rows: FavoriteCommandItem[], sorting: FavoriteSortEntry[]): FavoriteCommandItem[] {
  const first = sorting[0];
  if (!first) return rows;
  const column = first.id;
  const compare =
    column === "title"
      ? (a: FavoriteCommandItem, b: FavoriteCommandItem) => (a.title ?? "").localeCompare(b.title ?? "")
      : (a: FavoriteCommandItem, b: FavoriteCommandItem) => (a[column] ?? 0) - (b[column] ?? 0);
  // Array.prototype.sort is stable: equal keys keep the order they came in.
  return [...rows].sort((a, b) => (first.desc ? compare(b, a) : compare(a, b)));
}

// Clicking a header: descending when the column is ascending now, else ascending.
export function nextFavoriteSorting(current: FavoriteSortEntry[], column: FavoriteSortColumn): FavoriteSortEntry[] {
  const now = current[0];
  return [{ id: column, desc: now?.id === column && !now.desc }];
}

export function formatFavoriteTime(ms: number | null | undefined): string {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms <= 0) return "-";
  return localDateTime(ms);
}

// Every live favourite, newest first, in the native side's pages: a search must see all of
// them, not only the first page the native side answers with.
export async function listAllFavorites(
  list: (limit: number, offset: number) => Promise<FavoriteCommandItem[]>,
): Promise<FavoriteCommandItem[]> {
  const all: FavoriteCommandItem[] = [];
  for (;;) {
    const page = await list(FAVORITES_SEARCH_FETCH_LIMIT, all.length);
    all.push(...page);
    if (page.length < FAVORITES_LIST_MAX) return all;
  }
}
