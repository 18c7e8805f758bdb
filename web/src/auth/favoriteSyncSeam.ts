// Where the root layout starts a silent favourites synchronisation. It does nothing until
// the favourites sync store is in place; then it calls that store's syncNow({ silent: true }).
export function syncFavoritesSilently(): Promise<void> {
  return Promise.resolve();
}
