// Where a path splits into folders. A whole path here (one that begins with "/") splits only
// at "/", as the kernel splits it: "\" is a character of a name, so a folder whose name holds
// one is one folder on the page too. Any other path (a drive path, a relative one) keeps the
// Windows reading, where "\" separates as well.
export function splitsAtBackslash(path: string): boolean {
  return !path.startsWith("/");
}

export function isSeparatorIn(path: string, c: string | undefined): boolean {
  return c === "/" || (c === "\\" && splitsAtBackslash(path));
}

// The position of the last separator of path, or -1.
export function lastSeparator(path: string): number {
  const slash = path.lastIndexOf("/");
  return splitsAtBackslash(path) ? Math.max(slash, path.lastIndexOf("\\")) : slash;
}

// The parts between separators, in order.
export function pathParts(path: string): string[] {
  return path.split(splitsAtBackslash(path) ? /[\\/]/u : /\//u);
}

// path without the separators it ends in.
export function withoutTrailingSeparators(path: string): string {
  let end = path.length;
  while (end > 0 && isSeparatorIn(path, path[end - 1])) end--;
  return path.slice(0, end);
}
