import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { cutEnd, cutStart, firstClusters, lastClusters } from "./textCut";

const clusters = (text: string) => Array.from(new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(text), (s) => s.segment);
const loneSurrogate = /\p{Cs}/u;
const family = "\u{1F468}\u200D\u{1F469}\u200D\u{1F467}";
// One cluster longer than any window the cutter starts with.
const markedLetter = `e${"\u0301".repeat(100)}`;
const flags = (count: number) => "\u{1F1FA}\u{1F1F8}".repeat(count);

describe("a cut never splits a character", () => {
  it.each([
    ["an emoji at the cut", `${"a".repeat(31)}\u{1F600}${"b".repeat(31)}`, 32, "a".repeat(31), "b".repeat(31)],
    ["a joined family at the cut", `ab${family}cd`, 4, "ab", "cd"],
    ["a letter and its mark", "xe\u0301y", 2, "x", "y"],
    ["a flag", "\u{1F1E8}\u{1F1F3}\u{1F1E8}\u{1F1F3}", 6, "\u{1F1E8}\u{1F1F3}", "\u{1F1E8}\u{1F1F3}"],
    ["a short text", "short", 32, "short", "short"],
    ["no room", "\u{1F600}", 1, "", ""],
    ["a letter with a hundred marks at the cut", `ab${markedLetter}cd`, 40, "ab", "cd"],
    ["a letter with a hundred marks that fits", `ab${markedLetter}cd`, 103, `ab${markedLetter}`, `${markedLetter}cd`],
    // Which letters pair into a flag is counted from the run's start: a window that begins
    // inside a flag pairs the rest wrongly.
    ["a long run of flags", flags(20), 50, flags(12), flags(12)],
    ["a long run of flags after a lone letter", `\u{1F1FA}${flags(20)}`, 50, `\u{1F1FA}${flags(11)}\u{1F1FA}`, `\u{1F1F8}${flags(12)}`],
  ])("%s", (_name, text, max, start, end) => {
    expect(cutStart(text, max)).toBe(start);
    expect(cutEnd(text, max)).toBe(end);
  });

  it("keeps whole clusters of any text, as many as fit", () => {
    const text = fc.string({ unit: fc.oneof(fc.constantFrom("\u0301", "\u200D", "\u{1F1E8}", family, "\u{FE0F}", markedLetter), fc.string({ unit: "grapheme", maxLength: 1 }), fc.string({ unit: "binary", maxLength: 1 })), maxLength: 60 });
    fc.assert(
      fc.property(text, fc.nat(80), (text, max) => {
        const all = clusters(text);
        const start = cutStart(text, max);
        const end = cutEnd(text, max);
        for (const [part, fromStart] of [[start, true], [end, false]] as const) {
          expect(part.length).toBeLessThanOrEqual(Math.max(max, 0));
          expect(loneSurrogate.test(part) && !loneSurrogate.test(text)).toBe(false);
          const kept = clusters(part);
          const expected = fromStart ? all.slice(0, kept.length) : all.slice(all.length - kept.length);
          expect(kept).toEqual(expected);
          // The next whole cluster would not have fitted.
          const next = fromStart ? all[kept.length] : all[all.length - kept.length - 1];
          if (next !== undefined) expect(part.length + next.length).toBeGreaterThan(max);
        }
        const count = max % 8;
        expect(firstClusters(text, count)).toEqual({ text: all.slice(0, count).join(""), whole: count >= all.length });
        expect(lastClusters(text, count)).toBe(count === 0 ? "" : all.slice(-count).join(""));
      }),
      { numRuns: 3000 },
    );
  });

  it("cuts a long text by looking at its ends only", () => {
    const text = `${"\u{1F600}".repeat(300_000)}x`;
    expect(cutStart(text, 5)).toBe("\u{1F600}\u{1F600}");
    expect(cutEnd(text, 5)).toBe("\u{1F600}\u{1F600}x");
  });
});
