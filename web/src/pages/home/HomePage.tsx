// The command workbench: the command text, inputs and output folder, the run, its live log.
import type { Drawn, Shown } from "@/i18n/shown";
import { isFixedText, type FixedText } from "@/i18n/fixedTexts";
import { Fixed } from "@/components/ui/fixed-text";
import { type ComponentProps, Fragment, type ReactNode, useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { FileInput, FolderOpen, LoaderCircle, Play, Star } from "lucide-react";
import { useShown } from "@/hooks/useShown";
import { Link, useSearchParams } from "react-router";
import { toast } from "@/components/ui/sonner";
import { Button } from "@/components/ui/button";
import { entriesWithin, outsideSentence } from "@/components/ui/outside-sentence";
import { OutsideText, withoutDirectionControls } from "@/components/ui/outside-text";
import { TextTooltip } from "@/components/ui/tooltip";
import { joinOutputPath, parseCommandLine, rewriteCommandLine, unescapeFilterPath } from "@/lib/commandLine";
import { errorText, failureText } from "@/lib/errorText";
import { revealItemInDir } from "@/lib/reveal";
import { routePaths } from "@/router/routePaths";
import { mergeClassNames } from "@/lib/utils";
import { open as openDialog, UnreadableNamesError } from "@/platform/dialog";
import { stat } from "@/platform/fs";
import { DragDropManager, type DragDropCallbackEvent } from "@/services/DragDropManager";
import { activeExecutable, useFfmpegStore } from "@/stores/ffmpeg_store";
import { useSettingsStore } from "@/stores/settings_store";
import { proposedFavoriteTitle, SaveFavoriteDialog } from "@/pages/favorite/SaveFavoriteDialog";
import { LogViewer } from "./LogViewer";
import { RuntimeBadge } from "./RuntimeBadge";
import { noStatus, useTaskExecution, type StatusKind, type TaskLog } from "./useTaskExecution";
import { refusalSentence } from "./refusalSentence";
import { insertAtSelection, isRevealablePath, resolveOutputFile } from "./workbench";

// The sub-folders of the picked folder that the command's relative outputs name and that are
// there: FFmpeg makes none, so an output keeps its own only where the folder has it. One the
// page may not read counts as not there.
async function foldersThere(text: string, picked: readonly string[], folder: string): Promise<ReadonlySet<string>> {
  const asked = new Set<string>();
  rewriteCommandLine(text, picked, folder, 0, (sub) => {
    asked.add(sub);
    return false;
  });
  const there = new Set<string>();
  await Promise.all(
    [...asked].map(async (sub) => {
      try {
        if ((await stat(joinOutputPath(folder, sub))).isDirectory) there.add(sub);
      } catch {
        // Not there, or outside what the page may read: the output takes its base name.
      }
    }),
  );
  return there;
}

const MEDIA_EXTENSIONS = ["mp4", "mov", "mkv", "avi", "mp3", "wav", "flac", "m4a"];
// Of the refused names, as much as a toast shows.
const DROP_NAMES_SHOWN = 512;
const PREPARING = new Set(["checking", "downloading", "activating"]);

const statusColours: Record<StatusKind, string> = {
  idle: "border-transparent text-muted-foreground",
  info: "border-slate-300 bg-slate-50 text-slate-700 dark:border-slate-700 dark:bg-slate-900/60 dark:text-slate-200",
  progress: "border-sky-300 bg-sky-50 text-sky-700 dark:border-sky-800 dark:bg-sky-950/60 dark:text-sky-300",
  success:
    "border-emerald-300 bg-emerald-50 text-emerald-700 dark:border-emerald-800 dark:bg-emerald-950/60 dark:text-emerald-300",
  warning: "border-amber-300 bg-amber-50 text-amber-800 dark:border-amber-800 dark:bg-amber-950/60 dark:text-amber-300",
  error: "border-rose-300 bg-rose-50 text-rose-700 dark:border-rose-800 dark:bg-rose-950/60 dark:text-rose-300",
};

function nextFrame(fn: () => void) {
  requestAnimationFrame(() => fn());
}

function pointInside(element: HTMLElement | null, position: { x: number; y: number } | undefined): boolean {
  if (!element || !position) return false;
  // The shell reports physical pixels; the page lays out in CSS pixels.
  const scale = window.devicePixelRatio || 1;
  const x = position.x / scale;
  const y = position.y / scale;
  const rect = element.getBoundingClientRect();
  return x >= rect.left && x <= rect.right && y >= rect.top && y <= rect.bottom;
}

// As high as its lines, up to its maximum height; past that it scrolls.
function fitCommandBox(area: HTMLTextAreaElement) {
  area.style.height = "auto";
  area.style.height = `${area.scrollHeight + 2}px`;
}

function RevealButton({ label, onClick }: { label: Shown; onClick: () => void }) {
  return (
    <Button
      variant="ghost"
      size="icon-sm"
      data-slot="reveal-path"
      className="size-6 shrink-0 text-muted-foreground"
      aria-label={label}
      title={label}
      onClick={onClick}
    >
      <FolderOpen className="size-3.5" />
    </Button>
  );
}

// The inputs one after the other, each isolated on its own: a right-to-left name never reads as
// one run with its neighbour across the separator.
function InputNames({ inputs }: { inputs: string[] }) {
  return inputs.map((input, index) => (
    <Fragment key={index}>
      {index > 0 && " ; "}
      <OutsideText text={input} />
    </Fragment>
  ));
}

// An outside text on one line that keeps its end when cut (a path's file name, the last input):
// the line runs right to left, so what does not fit leaves at its start behind the ellipsis,
// while the text inside it runs left to right as a path does. Reached with Tab, the whole of it
// opens in the tooltip, which its trigger names as its description.
function EndKeptLine({ slot, tooltip, children }: { slot: string; tooltip: ReactNode; children: ReactNode }) {
  return (
    <TextTooltip content={tooltip} side="bottom">
      <span
        data-slot={slot}
        dir="rtl"
        tabIndex={0}
        className="min-w-0 truncate rounded-sm text-left font-mono text-xs outline-none focus-visible:ring-2 focus-visible:ring-ring/50"
      >
        <span dir="ltr" className="[unicode-bidi:isolate]">
          {children}
        </span>
      </span>
    </TextTooltip>
  );
}

function PathLine({ text }: { text: string }) {
  return (
    <EndKeptLine slot="path-line" tooltip={<OutsideText text={text} />}>
      <OutsideText text={text} />
    </EndKeptLine>
  );
}

export default function HomePage() {
  const { t } = useShown("ffmpeg");
  const commandText = useSettingsStore((s) => s.homeCommandText);
  const outputFolder = useSettingsStore((s) => s.outputPath);
  const isLoading = useSettingsStore((s) => s.isLoading);
  const ensureStage = useFfmpegStore((s) => s.ensureStage);
  const execution = useTaskExecution();
  const { setStatus } = execution;

  const [inputs, setInputs] = useState<string[]>([]);
  const [outputFile, setOutputFile] = useState("");
  const [dragOver, setDragOver] = useState(false);
  const textareaRef = useRef<HTMLTextAreaElement>(null);
  const [searchParams, setSearchParams] = useSearchParams();
  const [favoriteOpen, setFavoriteOpen] = useState(false);
  const [favoriteOpenings, setFavoriteOpenings] = useState(0);
  const [favoriteTitle, setFavoriteTitle] = useState("");
  // The status tooltip is for the pointer: it opens when the pointer asks for it while the line
  // is not focused; a focused line shows its whole text itself.
  const [statusTipWanted, setStatusTipWanted] = useState(false);
  const [statusFocused, setStatusFocused] = useState(false);

  // Mount: settings, FFmpeg readiness.
  useEffect(() => {
    let mounted = true;
    void useSettingsStore.getState().init();
    const ffmpeg = useFfmpegStore.getState();
    ffmpeg
      .init()
      .then(() => useFfmpegStore.getState().ensureReadyForHome())
      .catch((error) => {
        if (mounted) setStatus({ text: (tr) => errorText(error, tr("homePage.toast.init_failed")), kind: "error" });
      });
    return () => {
      mounted = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once per mount; a language change must not start the checks again
  }, []);

  // Inputs and output file follow the text.
  useEffect(() => {
    const trimmed = commandText.trim();
    if (trimmed === "") {
      // eslint-disable-next-line react-hooks/set-state-in-effect -- a pick sets them as well, so they are state that the text also drives
      setInputs([]);
      setOutputFile("");
      return;
    }
    const parsed = parseCommandLine(trimmed);
    setInputs(parsed.inputPaths);
    setOutputFile(unescapeFilterPath(parsed.outputPaths[0] ?? ""));
  }, [commandText]);

  // The text area grows with its content up to its maximum height, then scrolls: the buttons,
  // the status line and the log stay in the window however long the command is.
  useLayoutEffect(() => {
    const area = textareaRef.current;
    if (area) fitCommandBox(area);
  }, [commandText]);
  // And when its width changes: a narrower window wraps the text into more lines.
  useEffect(() => {
    const area = textareaRef.current;
    if (!area || typeof ResizeObserver === "undefined") return;
    let width = area.clientWidth;
    const observer = new ResizeObserver(() => {
      // Its own change of height is heard too; only a new width changes the lines.
      if (area.clientWidth === width) return;
      width = area.clientWidth;
      fitCommandBox(area);
    });
    observer.observe(area);
    return () => observer.disconnect();
  }, []);

  const applyRewrite = useCallback(
    async (picked: string[], folder: string) => {
      const there = await foldersThere(useSettingsStore.getState().homeCommandText, picked, folder);
      const settings = useSettingsStore.getState();
      const result = rewriteCommandLine(settings.homeCommandText, picked, folder, Date.now(), (sub) => there.has(sub));
      // Text a shell would read otherwise stays as it is, refused as at Run.
      const refusal = result.refusal;
      if (refusal) {
        toast.warning(() => refusalSentence(refusal, t, (reason) => t("homePage.toast.pick_refused", { reason })));
        return;
      }
      if (result.warning) {
        toast.warning(() => t("homePage.toast.rewrite_unquotable"));
        return;
      }
      settings.setHomeCommandText(result.text);
      // What the written words read: a relative one is now whole in the folder.
      setInputs(parseCommandLine(result.text.trim()).inputPaths);
      setOutputFile(unescapeFilterPath(result.outputPath));
    },
    [t],
  );

  // Dropped files go into the text at the caret.
  useEffect(() => {
    const onDrag = (event: DragDropCallbackEvent) => {
      const area = textareaRef.current;
      const inside = pointInside(area, event.position);
      if (event.type === "enter" || event.type === "over") {
        setDragOver(inside);
        return;
      }
      setDragOver(false);
      if (event.type !== "drop" || !inside || !area) return;
      // A name that is no text would reach the command with U+FFFD in place of its bytes and
      // name no file there is: the whole drop is refused, saying which.
      const unreadable = event.unreadable ?? [];
      if (unreadable.length) {
        toast.warning(() =>
          outsideSentence((values) => t("homePage.toast.drop_name_unreadable", values), { name: entriesWithin(unreadable, DROP_NAMES_SHOWN) }),
        );
        return;
      }
      if (!event.paths?.length) return;
      const settings = useSettingsStore.getState();
      const inserted = insertAtSelection(settings.homeCommandText, area.selectionStart, area.selectionEnd, event.paths);
      if (!inserted) {
        toast.warning(() => t("homePage.toast.rewrite_unquotable"));
        return;
      }
      area.focus();
      settings.setHomeCommandText(inserted.text);
      nextFrame(() => textareaRef.current?.setSelectionRange(inserted.caret, inserted.caret));
    };
    const remove = DragDropManager.getInstance().register(`home-command-input-${Date.now()}`, onDrag);
    return () => {
      remove();
      setDragOver(false);
    };
  }, [t]);

  // A command handed over in the address (from the favourites page).
  useEffect(() => {
    const passed = searchParams.get("commandText");
    if (passed === null || passed === "") return;
    // A command from outside (a synced favourite) comes without direction controls, as the
    // favourites page showed it: in the box they would turn the text around as it is edited.
    const trimmed = withoutDirectionControls(passed).trim();
    if (trimmed !== "") {
      useSettingsStore.getState().setHomeCommandText(trimmed);
      nextFrame(() => {
        const area = textareaRef.current;
        area?.focus();
        area?.scrollIntoView({ behavior: "smooth", block: "center" });
      });
    }
    const rest = new URLSearchParams(searchParams);
    rest.delete("commandText");
    setSearchParams(rest, { replace: true });
  }, [searchParams, setSearchParams]);

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
    const key = event.key.toLowerCase();
    if (key !== "z" && key !== "y") return;
    event.preventDefault();
    const settings = useSettingsStore.getState();
    const entry = key === "z" && !event.shiftKey ? settings.undoHomeCommandText() : settings.redoHomeCommandText();
    if (!entry) return;
    nextFrame(() => {
      const area = textareaRef.current;
      if (!area) return;
      const length = area.value.length;
      area.focus();
      area.setSelectionRange(Math.min(entry.selectionStart, length), Math.min(entry.selectionEnd, length));
    });
  };

  const pickFailed = (error: unknown) => {
    if (error instanceof UnreadableNamesError)
      toast.warning(() =>
        outsideSentence((values) => t("homePage.toast.pick_name_unreadable", values), { name: entriesWithin(error.names, DROP_NAMES_SHOWN) }),
      );
    else toast.error(failureText(error, () => t("common:ui.unknown_error")));
  };

  const selectInputs = async () => {
    try {
      const picked = await openDialog({
        multiple: true,
        filters: [{ name: t("homePage.media_filter_name"), extensions: MEDIA_EXTENSIONS }],
      });
      if (picked === null || picked === undefined) return;
      const paths = Array.isArray(picked) ? picked : [picked];
      if (paths.length === 0) return;
      await applyRewrite(paths, useSettingsStore.getState().outputPath);
    } catch (error) {
      pickFailed(error);
    }
  };

  const selectOutputFolder = async () => {
    try {
      const picked = await openDialog({ directory: true, multiple: false });
      const folder = Array.isArray(picked) ? picked[0] : picked;
      if (!folder) return;
      useSettingsStore.getState().setOutputPath(folder);
      await applyRewrite(inputs, folder);
    } catch (error) {
      pickFailed(error);
    }
  };

  const reveal = async (path: string) => {
    try {
      await revealItemInDir(path);
    } catch (error) {
      toast.error(failureText(error, () => t("homePage.toast.open_output_failed")));
    }
  };

  // One Run at a time: the checks and the query before a start take a while, and a second
  // press meanwhile would start the command twice.
  const starting = useRef(false);
  const run = async () => {
    if (starting.current) return;
    starting.current = true;
    try {
      await startRun();
    } finally {
      starting.current = false;
    }
  };
  const startRun = async () => {
    const ffmpeg = useFfmpegStore.getState();
    if (PREPARING.has(ffmpeg.ensureStage)) {
      toast.info(() => t("homePage.toast.ffmpeg_preparing"));
      return;
    }
    if (ffmpeg.ensureStage !== "ready") {
      await ffmpeg.ensureReadyForHome();
      if (useFfmpegStore.getState().ensureStage !== "ready") {
        toast.warning(() => t("homePage.toast.ffmpeg_not_ready"));
        return;
      }
    }
    const settings = useSettingsStore.getState();
    if (settings.homeCommandText === "") {
      toast.warning(() => t("homePage.toast.command_empty"));
      return;
    }
    // Asked now, the installed builds and the running one together, so the badge and the run
    // name the build the settings make active, whatever changed since. Unread, the store keeps
    // what it last read, which agrees with itself. The last run's outcome is not shown
    // meanwhile, as if it were this one's.
    execution.setStatus(noStatus);
    await useFfmpegStore
      .getState()
      .refreshActive()
      .catch((error: unknown) => console.warn("reading the installed FFmpeg builds failed:", error));
    await execution.execute({
      commandText: settings.homeCommandText,
      outputFolder: settings.outputPath,
      executable: activeExecutable(useFfmpegStore.getState()),
    });
  };

  const notSelected = t("homePage.labels.not_selected");
  const runDisabled = PREPARING.has(ensureStage) || commandText === "" || execution.running;
  const statusText = execution.status.text(t);
  const status = { kind: execution.status.kind, text: statusText, sentence: execution.status.sentence?.(t) };
  const statusLabelId = useId();

  return (
    <div data-page="home" className="flex h-full w-full flex-col gap-3 overflow-hidden px-4 pb-2">
      <div className="flex items-center gap-3">
        <h1 className="text-lg font-semibold">{t("homePage.heading")}</h1>
        <RuntimeBadge />
        <Link
          to={routePaths.ffmpegVersionManager}
          className="rounded-sm text-sm text-muted-foreground hover:text-foreground hover:underline focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring/50"
        >
          {t("homePage.actions.version_manager")}
        </Link>
      </div>

      <textarea
        ref={textareaRef}
        data-slot="command-input"
        value={commandText}
        spellCheck={false}
        rows={1}
        onChange={(event) => {
          const area = event.currentTarget;
          useSettingsStore.getState().setHomeCommandTextFromInput(area.value, area.selectionStart, area.selectionEnd);
        }}
        onSelect={(event) => {
          const area = event.currentTarget;
          useSettingsStore.getState().setHomeCommandSelection(area.selectionStart, area.selectionEnd);
        }}
        onKeyDown={onKeyDown}
        className={mergeClassNames(
          "max-h-[min(10.5rem,30vh)] w-full shrink-0 resize-none overflow-y-auto rounded-md border bg-background px-3 py-2 font-mono text-sm leading-relaxed break-all whitespace-pre-wrap outline-none focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50",
          dragOver && "outline-2 outline-offset-2 outline-primary",
        )}
      />

      <div className="flex flex-wrap items-center gap-2">
        <Button data-slot="run-command" onClick={run} disabled={runDisabled}>
          {execution.running ? <LoaderCircle className="animate-spin" /> : <Play />}
          {t("homePage.actions.execute")}
        </Button>
        <Button variant="outline" data-slot="select-inputs" onClick={selectInputs}>
          <FileInput />
          {t("homePage.actions.select_input")}
        </Button>
        <Button variant="outline" data-slot="select-output" onClick={selectOutputFolder} disabled={isLoading}>
          <FolderOpen />
          {t("homePage.actions.select_output")}
        </Button>
        <Button
          variant="outline"
          data-slot="save-favorite"
          onClick={() => {
            setFavoriteTitle(proposedFavoriteTitle(commandText, t("homePage.favorites.unnamed_command")));
            setFavoriteOpenings((n) => n + 1);
            setFavoriteOpen(true);
          }}
        >
          <Star />
          {t("homePage.actions.save_favorite")}
        </Button>
      </div>
      <SaveFavoriteDialog
        key={favoriteOpenings}
        open={favoriteOpen}
        onOpenChange={setFavoriteOpen}
        commandText={commandText}
        initialTitle={favoriteTitle}
      />

      <div className="flex flex-col gap-1 text-sm">
        <div data-slot="input-line" className="flex min-w-0 items-center gap-1">
          <span className="shrink-0 text-muted-foreground">{t("homePage.labels.input")}: </span>
          {inputs.length > 0 ? (
            <EndKeptLine slot="input-names" tooltip={<InputNames inputs={inputs} />}>
              <InputNames inputs={inputs} />
            </EndKeptLine>
          ) : (
            <span className="min-w-0 truncate font-mono text-xs">{notSelected}</span>
          )}
        </div>
        <div data-slot="output-folder-line" className="flex min-h-6 min-w-0 items-center gap-1">
          <span className="shrink-0 text-muted-foreground">{t("homePage.labels.output")}:</span>
          {outputFolder ? (
            <PathLine text={outputFolder} />
          ) : (
            <span className="min-w-0 truncate font-mono text-xs">{notSelected}</span>
          )}
          {isRevealablePath(outputFolder) && (
            <RevealButton label={t("homePage.actions.open_output_folder")} onClick={() => reveal(outputFolder.trim())} />
          )}
        </div>
        <div data-slot="output-file-line" className="flex min-h-6 min-w-0 items-center gap-1">
          <span className="shrink-0 text-muted-foreground">{t("homePage.labels.output_file")}: </span>
          {outputFile ? (
            <PathLine text={outputFile} />
          ) : (
            <span className="min-w-0 truncate font-mono text-xs">{notSelected}</span>
          )}
          {isRevealablePath(outputFile) && (
            <RevealButton
              label={t("homePage.labels.output_file")}
              onClick={() => {
                if (!execution.lastTaskCompleted || outputFile.trim() === "") return;
                void reveal(resolveOutputFile(outputFile, useSettingsStore.getState().outputPath));
              }}
            />
          )}
        </div>
        <div className="flex min-w-0 items-start gap-2">
          <span id={statusLabelId} className="shrink-0 leading-6 text-muted-foreground">
            {t("homePage.labels.status")}
          </span>
          <TextTooltip
            content={statusTip(status.text)}
            side="bottom"
            open={statusTipWanted && !statusFocused}
            onOpenChange={setStatusTipWanted}
          >
            {/* Reached with Tab: focused, it shows its whole text (a few lines, then it scrolls
                by keys), so a cut error can be read without a mouse. */}
            <StatusText
              text={status.text}
              sentence={status.sentence}
              data-slot="status-line"
              data-kind={status.kind}
              tabIndex={status.text ? 0 : undefined}
              role="group"
              aria-labelledby={statusLabelId}
              onFocus={() => setStatusFocused(true)}
              // Leaving the line also ends what its focus asked for: the tooltip waits for the pointer.
              onBlur={() => {
                setStatusFocused(false);
                setStatusTipWanted(false);
              }}
              className={mergeClassNames(
                "min-h-6 min-w-0 truncate rounded-md border px-2 py-0.5 text-xs leading-5 outline-none",
                "focus:max-h-[6.5rem] focus:overflow-y-auto focus:break-all focus:whitespace-pre-wrap",
                "focus-visible:ring-2 focus-visible:ring-ring/50",
                statusColours[status.kind],
              )}
            />
          </TextTooltip>
        </div>
      </div>

      <TaskLogViewer log={execution.taskLog} />
    </div>
  );
}

// The status line: outside text, a fixed text in its own language, or a sentence with an
// outside word in it (drawn isolated).
function StatusText({ sentence, text, ...props }: Omit<ComponentProps<typeof OutsideText>, "text"> & { text: Drawn | FixedText; sentence?: ReactNode }) {
  if (sentence !== undefined) return <bdi {...props}>{sentence}</bdi>;
  return isFixedText(text) ? <bdi {...props}><Fixed text={text} /></bdi> : <OutsideText text={text} {...props} />;
}

// The whole status in its tooltip; none for an empty line.
function statusTip(text: Drawn | FixedText): ReactNode {
  if (isFixedText(text)) return <Fixed text={text} />;
  return text ? <OutsideText text={text} /> : null;
}

// Subscribed in an effect rather than as an external store: an update then renders in a task
// of its own after the frame that took the lines, never inside it.
function TaskLogViewer({ log }: { log: TaskLog }) {
  const [lines, setLines] = useState(log.lines);
  useEffect(() => {
    const show = () => setLines(log.lines());
    show();
    return log.subscribe(show);
  }, [log]);
  return <LogViewer lines={lines} className="flex-1" />;
}
