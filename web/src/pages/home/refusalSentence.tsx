import type { ReactElement } from "react";
import { outsideSentence } from "@/components/ui/outside-sentence";
import type { Shown, ShownTranslate } from "@/i18n/shown";
import type { Refusal } from "@/lib/commandLine";
import { refusalMessage } from "./workbench";

// Why the text is refused, as a sentence whose refused word is an isolate of its own (a right-to-
// left file name in it leaves the words around it as they are); around puts it inside another
// sentence of the page's.
export function refusalSentence(refusal: Refusal, t: ShownTranslate, around: (reason: Shown) => Shown = (reason) => reason): ReactElement {
  const { key, values } = refusalMessage(refusal);
  return outsideSentence((marked) => around(t(key, marked)), values);
}
