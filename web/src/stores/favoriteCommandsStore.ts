// The saved favourite commands: one page of them as the favourites page shows it, and saving
// or deleting one. A change schedules a sync with the account.
import { create } from "zustand";
import { BackendBridge } from "@/bridge";
import { readFavoriteCommands } from "@/bridge/pageRecords";
import type { FavoriteCommandInput, FavoriteCommandItem } from "@/bridge/types";
import {
  FAVORITES_PAGE_SIZE,
  filterFavoriteRows,
  listAllFavorites,
  sortFavoriteRows,
  type FavoriteSortEntry,
} from "@/pages/favorite/favoriteCommands";
import { useFavoriteSyncStore } from "./favoriteSyncStore";

export interface FavoritePageQuery {
  search: string;
  pageIndex: number;
  sorting: FavoriteSortEntry[];
}

export interface FavoritePage {
  rows: FavoriteCommandItem[];
  hasNext: boolean;
  // How many rows the search matched in all; 0 without a search.
  matched: number;
}

export interface FavoriteCommandsStore {
  loadPage(query: FavoritePageQuery): Promise<FavoritePage>;
  save(input: FavoriteCommandInput): Promise<void>;
  remove(id: string): Promise<void>;
}

const bridge = () => BackendBridge.getInstance();

// A search reads every favourite and pages what matched here; without one the native side
// pages, and one extra row tells whether another page exists.
async function loadPage({ search, pageIndex, sorting }: FavoritePageQuery): Promise<FavoritePage> {
  if (search !== "") {
    const matching = sortFavoriteRows(
      filterFavoriteRows(await listAllFavorites((limit, offset) => bridge().listFavoriteCommands(limit, offset).then(readFavoriteCommands)), search),
      sorting,
    );
    const start = pageIndex * FAVORITES_PAGE_SIZE;
    return {
      rows: matching.slice(start, start + FAVORITES_PAGE_SIZE),
      hasNext: start + FAVORITES_PAGE_SIZE < matching.length,
      matched: matching.length,
    };
  }
  const list = readFavoriteCommands(await bridge().listFavoriteCommands(FAVORITES_PAGE_SIZE + 1, pageIndex * FAVORITES_PAGE_SIZE));
  return {
    rows: sortFavoriteRows(list.slice(0, FAVORITES_PAGE_SIZE), sorting),
    hasNext: list.length > FAVORITES_PAGE_SIZE,
    matched: 0,
  };
}

export const useFavoriteCommandsStore = create<FavoriteCommandsStore>()(() => ({
  loadPage,
  save: async (input) => {
    await bridge().createFavoriteCommand(input);
    useFavoriteSyncStore.getState().scheduleSync();
  },
  remove: async (id) => {
    await bridge().deleteFavoriteCommand(id);
    useFavoriteSyncStore.getState().scheduleSync();
  },
}));
