import { OutsideText } from "@/components/ui/outside-text";
import { TableCell, TableRow } from "@/components/ui/table";
import type { Drawn, Shown } from "@/i18n/shown";

// The row a list shows in place of its rows when its load failed: what failed, in the page's
// words, and the failure's own text beneath when it has one.
export function FailedRow({ slot, colSpan, title, failure }: { slot: string; colSpan: number; title: Shown; failure: Drawn }) {
  return (
    <TableRow>
      <TableCell data-slot={slot} colSpan={colSpan} className="h-24 text-center whitespace-normal">
        <p className="text-destructive font-medium">{title}</p>
        {failure !== "" && <OutsideText text={failure} className="text-muted-foreground mt-1 block font-mono text-xs break-all" />}
      </TableCell>
    </TableRow>
  );
}
