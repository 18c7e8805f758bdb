// The sidebar's active test: "/" only for itself, any other entry for every path that
// begins with its href.
export function isEntryActive(href: string, pathname: string): boolean {
  return href === "/" ? pathname === "/" : pathname.startsWith(href);
}

// The header's stricter test: a destination matches itself and the paths below it.
export function belongsToDestination(pathname: string, destinations: readonly string[]): boolean {
  return destinations.some((d) => (d === "/" ? pathname === "/" : pathname === d || pathname.startsWith(`${d}/`)));
}

export function badgeText(count: unknown): string | null {
  if (typeof count !== "number" || !Number.isFinite(count) || count <= 0) return null;
  return count > 99 ? "99+" : String(count);
}
