// The favourites synchronisation as the root layout and the account menu see it: silent
// runs and a reset at sign-out. The sync client is loaded when first used, so that neither
// the start-up chunk nor the menu depends on it; tests register a stand-in of their own.
export interface AccountSync {
  syncNow(options: { silent: boolean }): Promise<unknown>;
  resetSyncState(): void;
}

function syncStore() {
  return import("@/stores/favoriteSyncStore").then((module) => module.useFavoriteSyncStore.getState());
}

const favorites: AccountSync = {
  syncNow: (options) => syncStore().then((store) => store.syncNow(options)),
  resetSyncState: () => {
    void syncStore().then((store) => store.resetSyncState());
  },
};

let current: AccountSync = favorites;

export function registerAccountSync(sync: AccountSync | null): void {
  current = sync ?? favorites;
}

export function accountSync(): AccountSync {
  return current;
}
