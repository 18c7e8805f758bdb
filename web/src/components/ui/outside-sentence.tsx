import * as React from "react";
import { displayText, OutsideText } from "@/components/ui/outside-text";
import type { Shown } from "@/i18n/shown";

// A list (names dropped together) is drawn as each entry's own isolate between separators, so a
// right-to-left entry cannot turn its neighbours or the separators around.
type SentenceValue = string | number | null | undefined | readonly string[];

const LIST_SEPARATOR = " ; ";

// Entries of a list as the page shows them, within max UTF-16 units in all: each whole while it
// fits; the first or the last that does not fit cut at both ends (between whole characters);
// the rest left out behind "…".
export function entriesWithin(entries: readonly string[], max: number): string[] {
  const shown: string[] = [];
  let left = max;
  for (const entry of entries) {
    const plain = displayText(entry, Number.MAX_SAFE_INTEGER);
    if (plain.length <= left) {
      shown.push(plain);
      left -= plain.length + LIST_SEPARATOR.length;
      if (left >= 0) continue;
    } else if (left > 1 && (shown.length === 0 || shown.length === entries.length - 1)) shown.push(displayText(plain, left));
    if (shown.length < entries.length) shown.push("…");
    break;
  }
  return shown;
}

const drawnEntries = (entries: readonly string[]) =>
  entries.map((entry, index) => (
    <React.Fragment key={index}>
      {index > 0 && LIST_SEPARATOR}
      <OutsideText text={entry} />
    </React.Fragment>
  ));

// Stand-ins for the values while the sentence is translated: private-use characters that no
// locale text holds, numbered by the value's place.
const mark = (index: number) => `\uE000${index}\uE001`;
const MARKS = /\uE000(\d+)\uE001/;

// A translated sentence with outside values in it, each value drawn as OutsideText of its own,
// so a name in the sentence cannot turn the words around it. translate gets the values to
// interpolate and gives the sentence, the page's own words (its t, or a fixed text's sentence).
export function outsideSentence(translate: (values: Record<string, string>) => Shown, values: Record<string, SentenceValue>): React.ReactElement {
  const names = Object.keys(values);
  const sentence = translate(Object.fromEntries(names.map((name, index) => [name, mark(index)])));
  const parts = sentence.split(MARKS);
  return (
    <span data-slot="outside-sentence">
      {parts.map((part, index) => {
        if (index % 2 === 0) return part === "" ? null : <React.Fragment key={index}>{part}</React.Fragment>;
        const value = values[names[Number(part)]];
        if (Array.isArray(value)) return <React.Fragment key={index}>{drawnEntries(value)}</React.Fragment>;
        return <OutsideText key={index} text={value === null || value === undefined ? "" : String(value as string | number)} />;
      })}
    </span>
  );
}
