import { outside } from "@/i18n/shown";
import { useLayoutEffect, useRef, useState, useEffect, type FocusEvent } from "react";
import { defaultRangeExtractor, useVirtualizer, type Range } from "@tanstack/react-virtual";
import { useShown } from "@/hooks/useShown";
import { toast } from "@/components/ui/sonner";
import { OutsideText } from "@/components/ui/outside-text";
import { TextTooltip } from "@/components/ui/tooltip";
import { Fixed } from "@/components/ui/fixed-text";
import { fixedTexts } from "@/i18n/fixedTexts";
import { errorText } from "@/lib/errorText";
import { mergeClassNames } from "@/lib/utils";

const ROW_HEIGHT = 22;
// A row shows the start of its line on one line: more than any window shows, far less than a
// line may hold. The tooltip shows the whole line.
const ROW_TEXT_MAX = 4096;

// More than a pixel wider than its row.
const overflowsRow = (span: HTMLElement) => span.scrollWidth > span.clientWidth + 1;

function LogRow({ line }: { line: string }) {
  const textRef = useRef<HTMLElement>(null);
  const [overflows, setOverflows] = useState(false);

  // Measured again when the line changes and when the row's width does; one observer serves
  // the row for as long as it is on screen, however many lines pass through it.
  useLayoutEffect(() => {
    const span = textRef.current;
    if (span) setOverflows(overflowsRow(span));
  }, [line]);
  useEffect(() => {
    const span = textRef.current;
    if (!span || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setOverflows(overflowsRow(span)));
    observer.observe(span);
    return () => observer.disconnect();
  }, []);

  const copy = async () => {
    if (line.trim() === "") return;
    try {
      await navigator.clipboard.writeText(line);
      toast.success(fixedTexts.log.copied);
    } catch (error) {
      // The failure's own message, else the fixed text.
      const message = errorText(error);
      toast.error(message === "" ? fixedTexts.log.copyFailed : message);
    }
  };

  return (
    <div data-slot="log-row" className="flex h-[22px] items-center gap-2 px-3 leading-[22px]">
      {/* Drawn as outside text: isolated, its direction controls dropped; Copy takes the line as it came. */}
      <TextTooltip text={outside(line)}>
        <OutsideText
          ref={textRef}
          data-slot="log-text"
          text={line}
          max={ROW_TEXT_MAX}
          // A cut line is reached with Tab: focused, the whole of it opens in the tooltip.
          tabIndex={overflows ? 0 : undefined}
          className="min-w-0 flex-1 truncate rounded-sm whitespace-pre outline-none focus-visible:ring-2 focus-visible:ring-ring/50"
        />
      </TextTooltip>
      {overflows && (
        <button
          type="button"
          data-slot="log-copy"
          onClick={copy}
          className="shrink-0 rounded px-1.5 text-[11px] leading-4 text-muted-foreground hover:bg-accent hover:text-foreground focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring/50"
        >
          <Fixed text={fixedTexts.log.copy} />
        </button>
      )}
    </div>
  );
}

export function LogViewer({ lines, className }: { lines: readonly string[]; className?: string }) {
  const { t } = useShown("ffmpeg");
  const scrollRef = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);
  const lastCount = useRef(0);
  // The row holding the focus stays drawn when the view scrolls away from it: taken out, it
  // would drop the focus of the reader on it.
  const focusedRow = useRef<number | null>(null);
  const virtualizer = useVirtualizer({
    count: lines.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 12,
    rangeExtractor: (range: Range) => {
      const drawn = defaultRangeExtractor(range);
      const kept = focusedRow.current;
      if (kept === null || kept >= range.count || drawn.includes(kept)) return drawn;
      return [...drawn, kept].sort((a, b) => a - b);
    },
  });
  const onFocusMoved = (event: FocusEvent<HTMLDivElement>) => {
    const row = event.target.closest<HTMLElement>("[data-index]");
    focusedRow.current = row && event.type === "focus" ? Number(row.dataset.index) : null;
  };

  // A new line moves the view to the end; once the log is full (its count stays the same),
  // the view still follows while the reader has not scrolled away from the end.
  useEffect(() => {
    const count = lines.length;
    const changed = count !== lastCount.current;
    lastCount.current = count;
    if (count === 0 || (!changed && !atBottom.current)) return;
    const frame = requestAnimationFrame(() => virtualizer.scrollToIndex(count - 1, { align: "end" }));
    return () => cancelAnimationFrame(frame);
  }, [lines, virtualizer]);

  const onScroll = () => {
    const el = scrollRef.current;
    if (el) atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight <= ROW_HEIGHT;
  };

  return (
    // The rounded frame is drawn around the scroller, not by it: a scroller with rounded corners
    // clips every row it repaints to them, which made each frame of a streaming log several
    // times dearer to draw.
    <div
      className={mergeClassNames(
        "flex min-h-0 flex-col rounded-md border bg-muted/40 has-[[data-slot=log-viewer]:focus-visible]:border-ring has-[[data-slot=log-viewer]:focus-visible]:ring-2 has-[[data-slot=log-viewer]:focus-visible]:ring-ring/50",
        className,
      )}
    >
      {/* Reached with Tab and scrolled by the arrow and page keys, so older lines can be read
          without a mouse. */}
      <div
        ref={scrollRef}
        data-slot="log-viewer"
        tabIndex={0}
        role="region"
        aria-label={t("homePage.viewer.label")}
        onScroll={onScroll}
        onFocus={onFocusMoved}
        onBlur={onFocusMoved}
        className="min-h-0 flex-1 overflow-auto font-mono text-xs text-foreground outline-none"
      >
        {lines.length === 0 ? (
          <div className="flex h-[22px] items-center px-3 text-muted-foreground">{t("homePage.viewer.empty")}</div>
        ) : (
          <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
            {virtualizer.getVirtualItems().map((item) => (
              <div
                key={item.key}
                data-index={item.index}
                className="absolute left-0 w-full"
                style={{ height: ROW_HEIGHT, top: item.start }}
              >
                <LogRow line={lines[item.index]} />
              </div>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
