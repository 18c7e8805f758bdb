import * as React from "react";
import type { Drawn } from "@/i18n/shown";
import { mergeClassNames } from "@/lib/utils";

// The texts a field draws or is named by are drawn text (the page's t, a fixed text's, outside()).
export type DrawnTextAttributes = { placeholder?: Drawn; "aria-label"?: Drawn; title?: Drawn; alt?: Drawn };
export type InputProps = Omit<React.ComponentProps<"input">, keyof DrawnTextAttributes> & DrawnTextAttributes;

export function Input({ className, type, ...props }: InputProps) {
  return (
    <input
      type={type}
      data-slot="input"
      className={mergeClassNames(
        "file:text-foreground placeholder:text-muted-foreground selection:bg-primary selection:text-primary-foreground dark:bg-input/30 border-input h-9 w-full min-w-0 rounded-md border bg-transparent px-3 py-1 text-base shadow-xs transition-[color,box-shadow] outline-none file:inline-flex file:h-7 file:border-0 file:bg-transparent file:text-sm file:font-medium disabled:pointer-events-none disabled:cursor-not-allowed disabled:opacity-50 md:text-sm",
        "focus-visible:border-ring focus-visible:ring-ring/50 focus-visible:ring-[3px]",
        "aria-invalid:ring-destructive/20 dark:aria-invalid:ring-destructive/40 aria-invalid:border-destructive",
        className,
      )}
      {...props}
    />
  );
}
