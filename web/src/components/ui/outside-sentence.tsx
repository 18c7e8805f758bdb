import * as React from "react";
import { OutsideText } from "@/components/ui/outside-text";
import type { Shown } from "@/i18n/shown";

type SentenceValue = string | number | null | undefined;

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
        return <OutsideText key={index} text={value === null || value === undefined ? "" : String(value)} />;
      })}
    </span>
  );
}
