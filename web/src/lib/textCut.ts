// The one way the page cuts a text to a length or to a number of characters: never inside a
// user-perceived character (a grapheme cluster: an emoji, a flag, a letter with its marks), so
// no cut leaves half a surrogate pair, which the native reader refuses, or a mark without its
// letter. Lengths are in UTF-16 code units, as the native side and the input fields count them.

const segmenter = new Intl.Segmenter(undefined, { granularity: "grapheme" });

// Only a short window at the cut is split (splitting is slow: tens of milliseconds for a page of
// text), so cutting a long text costs about what a short one does. The window grows while the
// cluster at the cut reaches either of its edges: a letter with a hundred marks is one cluster.
const WINDOW_UNITS = 32;

const isLowSurrogate = (text: string, at: number) => {
  const unit = text.charCodeAt(at);
  return unit >= 0xdc00 && unit <= 0xdfff;
};

// A regional indicator (a flag's letter) ends at the unit before at: its high surrogate is
// U+D83C and its low one U+DDE6..U+DDFF.
const regionalIndicatorBefore = (text: string, at: number) =>
  at >= 2 && text.charCodeAt(at - 2) === 0xd83c && text.charCodeAt(at - 1) >= 0xdde6 && text.charCodeAt(at - 1) <= 0xddff;

// Which flag letters pair is counted from the start of their run, so a window never begins
// inside one: it begins where the run does.
function windowStart(text: string, from: number): number {
  if (from > 0 && isLowSurrogate(text, from)) from--;
  while (regionalIndicatorBefore(text, from)) from -= 2;
  return from;
}

// The cluster that holds the unit at (0 <= at < text.length), as [start, end).
export function clusterAt(text: string, at: number): [number, number] {
  for (let reach = WINDOW_UNITS; ; reach *= 2) {
    const from = windowStart(text, Math.max(0, at - reach));
    const to = Math.min(text.length, at + reach);
    const cluster = segmenter.segment(text.slice(from, to)).containing(at - from);
    if (cluster === undefined) return [at, at + 1];
    const start = from + cluster.index;
    const end = start + cluster.segment.length;
    // A cluster that starts at the window's first unit may have begun before it, and one that
    // ends at its last may go on after it.
    if ((start > from || from === 0) && (end < to || to === text.length)) return [start, end];
  }
}

// The longest start of text, in whole clusters, of at most max units.
export function cutStart(text: string, max: number): string {
  if (text.length <= max) return text;
  if (max <= 0) return "";
  return text.slice(0, clusterAt(text, max)[0]);
}

// The longest end of text, in whole clusters, of at most max units.
export function cutEnd(text: string, max: number): string {
  if (text.length <= max) return text;
  if (max <= 0) return "";
  const [start, end] = clusterAt(text, text.length - max);
  return text.slice(start === text.length - max ? start : end);
}

// The first count clusters of text, and whether they are the whole of it.
export function firstClusters(text: string, count: number): { text: string; whole: boolean } {
  let at = 0;
  for (let n = 0; n < count && at < text.length; n++) at = clusterAt(text, at)[1];
  return { text: text.slice(0, at), whole: at === text.length };
}

// The last count clusters of text.
export function lastClusters(text: string, count: number): string {
  let at = text.length;
  for (let n = 0; n < count && at > 0; n++) at = clusterAt(text, at - 1)[0];
  return text.slice(at);
}
