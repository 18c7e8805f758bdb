// The one way the page cuts a text to a length: never inside a user-perceived character (a
// grapheme cluster: an emoji, a flag, a letter with its marks), so no cut leaves half a surrogate
// pair, which the native reader refuses, or a mark without its letter. Lengths are in UTF-16 code
// units, as the native side and the input fields count them.

const segmenter = new Intl.Segmenter(undefined, { granularity: "grapheme" });

// Only a short window at the cut is split (splitting is slow: tens of milliseconds for a page of
// text), so cutting a long text costs no more than a short one. A cluster is taken to span at most
// this many units (joined emoji sequences run to a dozen or so).
const CLUSTER_UNITS = 32;

// The start of a window that begins before at by a cluster's length, never inside a pair.
function windowStart(text: string, at: number): number {
  let from = Math.max(0, at - CLUSTER_UNITS);
  const unit = text.charCodeAt(from);
  if (from > 0 && unit >= 0xdc00 && unit <= 0xdfff) from--;
  return from;
}

// The last cluster boundary at or before at.
function boundaryBefore(text: string, at: number): number {
  const from = windowStart(text, at);
  const cluster = segmenter.segment(text.slice(from, at + CLUSTER_UNITS)).containing(at - from);
  return cluster === undefined ? at : from + cluster.index;
}

// The longest start of text, in whole clusters, of at most max units.
export function cutStart(text: string, max: number): string {
  if (text.length <= max) return text;
  return text.slice(0, boundaryBefore(text, Math.max(0, max)));
}

// The longest end of text, in whole clusters, of at most max units.
export function cutEnd(text: string, max: number): string {
  if (text.length <= max) return text;
  if (max <= 0) return "";
  const limit = text.length - max;
  const before = boundaryBefore(text, limit);
  if (before === limit) return text.slice(limit);
  // The cluster at the limit does not fit: the end starts after it.
  const from = windowStart(text, limit);
  const cluster = segmenter.segment(text.slice(from, limit + CLUSTER_UNITS)).containing(limit - from);
  return cluster === undefined ? "" : text.slice(from + cluster.index + cluster.segment.length);
}
