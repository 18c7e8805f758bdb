// The page's runs: one current task, its live log (the last 500 lines) and its outcome.
import { outside, type Drawn } from "@/i18n/shown";
import type { FixedText } from "@/i18n/fixedTexts";
import { workbenchFixedTexts } from "@/i18n/workbenchFixedTexts";
import { type ReactNode, useCallback, useEffect, useRef, useState } from "react";
import { outsideSentence } from "@/components/ui/outside-sentence";
import { toast } from "@/components/ui/sonner";
import { argumentRefusal } from "@/lib/argumentLimits";
import type { MediaTaskEvent } from "@/bridge/types";
import { commandRefusal, tokenizeCommandLine } from "@/lib/commandLine";
import { errorText } from "@/lib/errorText";
import { MediaTaskService, MediaTaskSubmitError } from "@/services/MediaTaskService";
import { taskErrorMessage, type Translate } from "@/services/taskErrorMessage";
import { logEntry, queueLogEntry, withLogEntries, type LogEntry } from "./taskLog";
import { buildTaskRequest, newTaskId, refusalMessage, type ExecuteInput } from "./workbench";

export const LOG_LIMIT = 500;

export type StatusKind = "idle" | "info" | "progress" | "success" | "warning" | "error";

// The live log, kept outside React's state: lines that arrive every frame re-render the viewer
// that subscribes to it, not the whole page.
export interface TaskLog {
  lines(): readonly string[];
  subscribe(listener: () => void): () => void;
}

function createTaskLog() {
  let lines: readonly string[] = [];
  const listeners = new Set<() => void>();
  return {
    lines: () => lines,
    subscribe: (listener: () => void) => {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    update(change: (lines: readonly string[]) => readonly string[]) {
      lines = change(lines);
      for (const listener of listeners) listener();
    },
  };
}

// The text is made when the line is drawn, so a change of language reaches a line that is
// already shown; a message of the program's own is shown as it came, and a fixed text in its
// own language.
export interface StatusLine {
  text: (t: Translate) => Drawn | FixedText;
  // Drawn in place of text where the line holds an outside word (text is then its plain form).
  sentence?: (t: Translate) => ReactNode;
  kind: StatusKind;
}

export const noStatus: StatusLine = { text: () => outside(""), kind: "idle" };

export function statusOf(kind: StatusKind, key: string): StatusLine {
  return { text: (t) => t(key), kind };
}

const fixedStatus = (kind: StatusKind, text: FixedText): StatusLine => ({ text: () => text, kind });


export function useTaskExecution() {
  const [taskLog] = useState(createTaskLog);
  const [running, setRunning] = useState(false);
  const [lastTaskCompleted, setLastTaskCompleted] = useState(false);
  const [status, setStatus] = useState<StatusLine>(noStatus);
  // Read by event handlers, so it is in effect before the submission goes out.
  const taskId = useRef("");
  // Lines since the last frame: the viewer takes them in one update per frame, however fast
  // they come, and only the last LOG_LIMIT of them can show.
  const pendingLogs = useRef<LogEntry[]>([]);
  const logFrame = useRef(0);

  // Takes the lines since the last frame into the viewer now.
  const showPending = useCallback(() => {
    if (logFrame.current) cancelAnimationFrame(logFrame.current);
    logFrame.current = 0;
    const added = pendingLogs.current;
    if (added.length === 0) return;
    pendingLogs.current = [];
    taskLog.update((lines) => withLogEntries(lines, added, LOG_LIMIT));
  }, [taskLog]);

  useEffect(() => {
    return MediaTaskService.getInstance().on((event: MediaTaskEvent) => {
      if (!taskId.current || event?.task_id !== taskId.current) return;
      // A task's lines come before its end: the log is whole when the status says it ended,
      // not a frame later (or never, while the window draws no frames).
      if (event.event_type === "complete" || event.event_type === "error") showPending();
      if (event.event_type === "progress") setStatus(fixedStatus("progress", workbenchFixedTexts.task.running));
      else if (event.event_type === "complete") {
        setRunning(false);
        setLastTaskCompleted(true);
        setStatus(fixedStatus("success", workbenchFixedTexts.task.finished));
      } else if (event.event_type === "error") {
        setRunning(false);
        setLastTaskCompleted(false);
        const message = event.error_message;
        setStatus({ text: () => outside(message) || workbenchFixedTexts.task.failed, kind: "error" });
      }
    });
  }, [showPending]);

  useEffect(() => {
    let ended = false;
    let release: (() => void) | undefined;
    MediaTaskService.getInstance()
      .onLog((payload) => {
        if (!taskId.current || payload?.task_id !== taskId.current) return;
        const pending = pendingLogs.current;
        queueLogEntry(pending, logEntry(payload));
        // Lines that can no longer show are let go now and then, not one by one.
        if (pending.length >= 2 * LOG_LIMIT) pending.splice(0, pending.length - LOG_LIMIT);
        if (!logFrame.current) logFrame.current = requestAnimationFrame(showPending);
      })
      .then(
        (unsubscribe) => {
          if (ended) unsubscribe();
          else release = unsubscribe;
        },
        (error) => console.error("media_task_log subscription failed:", error),
      );
    return () => {
      ended = true;
      release?.();
      if (logFrame.current) cancelAnimationFrame(logFrame.current);
      logFrame.current = 0;
    };
  }, [showPending]);

  const execute = useCallback(async (input: ExecuteInput) => {
    if (tokenizeCommandLine(input.commandText).length === 0) {
      setStatus(fixedStatus("warning", workbenchFixedTexts.task.commandEmpty));
      return;
    }
    // Shell text would reach FFmpeg as file names: nothing starts and nothing is written.
    const shellRefusal = commandRefusal(input.commandText);
    if (shellRefusal !== null) {
      const { key, values } = refusalMessage(shellRefusal);
      setStatus({
        text: (t) => t(key, values),
        sentence: (t) => outsideSentence((marked) => t(key, marked), values),
        kind: "warning",
      });
      return;
    }
    const executable = input.executable.trim();
    if (executable === "") {
      setStatus(fixedStatus("warning", workbenchFixedTexts.task.ffmpegUnavailable));
      return;
    }
    const id = newTaskId();
    const task = buildTaskRequest(id, { ...input, executable });
    const refusal = argumentRefusal([task.command, ...task.args]);
    if (refusal !== null) {
      setStatus(statusOf("error", refusal.kind === "one_too_long" ? "homePage.status.argument_too_long" : "homePage.status.arguments_too_long"));
      return;
    }
    taskId.current = id;
    pendingLogs.current = [];
    taskLog.update(() => [`[runner] resolved executable: ${executable}`]);
    setRunning(true);
    setLastTaskCompleted(false);
    setStatus(fixedStatus("info", workbenchFixedTexts.task.submitted));
    try {
      await MediaTaskService.getInstance().submitCliTask(task);
    } catch (error) {
      const message =
        error instanceof MediaTaskSubmitError
          ? taskErrorMessage(error.cause, workbenchFixedTexts.task.submitTaskFailed)
          : errorText(error) || workbenchFixedTexts.task.submitFailed;
      if (taskId.current === id) {
        setRunning(false);
        setStatus({ text: () => message, kind: "error" });
      }
      toast.error(message);
    }
  }, [taskLog]);

  return { execute, taskLog: taskLog as TaskLog, running, lastTaskCompleted, status, setStatus };
}
