import { LoaderCircle } from "lucide-react";
import { useShown } from "@/hooks/useShown";
import { displayText, OutsideText } from "@/components/ui/outside-text";
import { TextTooltip } from "@/components/ui/tooltip";
import { mergeClassNames } from "@/lib/utils";
import { useFfmpegStore, type EnsureStage } from "@/stores/ffmpeg_store";

const colours: Record<EnsureStage, string> = {
  checking: "bg-blue-600 text-white",
  activating: "bg-cyan-600 text-white",
  downloading: "bg-amber-400 text-black",
  error: "bg-red-600 text-white",
  ready: "bg-green-600 text-white",
  idle: "bg-slate-500 text-white",
};

const known = new Set<string>(["checking", "activating", "downloading", "error", "ready"]);

export function RuntimeBadge() {
  const { t } = useShown("ffmpeg");
  const stage = useFfmpegStore((s) => s.ensureStage);
  const version = useFfmpegStore((s) => s.runtimeVersion);
  const message = useFfmpegStore((s) => s.ensureMessage);
  const kind: EnsureStage = known.has(stage) ? stage : "idle";

  const label =
    kind === "ready" || kind === "idle"
      ? displayText(version) || t(`runtime.badge.${kind}`)
      : t(`runtime.badge.${kind}`);
  // The store's own message says what the stage is doing; the stage's text stands in for none.
  const detail = displayText(message.trim()) || t(`runtime.detail.${kind}`);
  const content =
    kind === "ready" ? (
      <OutsideText text={label} max={5} cut="start" />
    ) : kind === "error" ? (
      label
    ) : (
      <LoaderCircle className="size-3.5 animate-spin" aria-hidden />
    );

  return (
    <TextTooltip
      side="bottom"
      className="max-w-80"
      content={
        <>
          <OutsideText text={label} className="block font-medium" />
          <OutsideText text={detail} className="block break-all opacity-80" />
        </>
      }
    >
      <span
        data-slot="runtime-badge"
        data-stage={kind}
        aria-label={label}
        tabIndex={0}
        className={mergeClassNames(
          "inline-flex h-6 min-w-[50px] items-center justify-center rounded-md px-1.5 text-xs font-medium whitespace-nowrap outline-none focus-visible:ring-2 focus-visible:ring-ring/50",
          colours[kind],
        )}
      >
        {content}
      </span>
    </TextTooltip>
  );
}
