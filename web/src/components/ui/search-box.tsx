import { Search } from "lucide-react";
import { Input, type InputProps } from "@/components/ui/input";
import { mergeClassNames } from "@/lib/utils";

// A list page's search field: the magnifier inside its left edge.
export function SearchBox({ className, inputClassName, ...props }: InputProps & { inputClassName?: string }) {
  return (
    <div data-slot="search-box" className={mergeClassNames("relative w-72", className)}>
      <Search className="text-muted-foreground pointer-events-none absolute top-1/2 left-2.5 size-4 -translate-y-1/2" />
      <Input className={mergeClassNames("pl-8", inputClassName)} {...props} />
    </div>
  );
}
