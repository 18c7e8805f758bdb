import * as React from "react";
import type { FixedText } from "@/i18n/fixedTexts";
import type { Drawn } from "@/i18n/shown";

// A fixed text, drawn in its own language whatever the page's.
export function Fixed({ text, ...props }: Omit<React.ComponentProps<"span">, "children"> & { text: FixedText }) {
  return (
    <span data-slot="fixed-text" lang={text.lang} {...props}>
      {text.text}
    </span>
  );
}

// A text that is either the page's or outside text (drawn as such where it lands) or a fixed one.
export const drawnText = (text: Drawn | FixedText): Drawn | React.ReactElement => (typeof text === "string" ? text : <Fixed text={text} />);
