// The favourites synchronisation as the account menu sees it: a silent run after every
// sign-in and a reset at sign-out. The sync client registers itself here, so that the menu
// does not depend on it.
export interface AccountSync {
  syncNow(options: { silent: boolean }): Promise<unknown>;
  resetSyncState(): void;
}

const none: AccountSync = {
  syncNow: () => Promise.resolve(),
  resetSyncState: () => undefined,
};

let current: AccountSync = none;

export function registerAccountSync(sync: AccountSync | null): void {
  current = sync ?? none;
}

export function accountSync(): AccountSync {
  return current;
}
