// Pure pieces of the workbench: dropped paths into the text, which paths may be revealed,
// which executable runs, and the task that is submitted.
import type { MediaTaskLogEvent, MediaTaskRequest } from "@/bridge/types";
import { quoteArgument, submittedWords, tokenizeCommandLine, type Refusal } from "@/lib/commandLine";
import { isAbsolutePath } from "@/lib/outputWords";
import { isSeparatorIn, splitsAtBackslash } from "@/lib/paths";

export interface Insertion {
  text: string;
  caret: number;
}

const endsWithSpace = (text: string) => /\s$/u.test(text);
const startsWithSpace = (text: string) => /^\s/u.test(text);

// The paths replace the selection, with a blank put in only where a neighbour would glue on.
// Null when the text would not read back as the words around the selection with each path
// as one word between them: a path with no written form, or a selection inside a quoted run.
export function insertAtSelection(
  text: string,
  start: number,
  end: number,
  paths: readonly string[],
): Insertion | null {
  const from = Math.min(Math.max(0, start), text.length);
  const to = Math.min(Math.max(from, end), text.length);
  const before = text.slice(0, from);
  const after = text.slice(to);
  const forms = paths.map(quoteArgument);
  if (forms.some((form) => form === null)) return null;
  const lead = before !== "" && !endsWithSpace(before) ? " " : "";
  const trail = after !== "" && !startsWithSpace(after) ? " " : "";
  const inserted = lead + forms.join(" ") + trail;
  const result = before + inserted + after;
  const expected = [...tokenizeCommandLine(before), ...paths, ...tokenizeCommandLine(after)];
  const read = tokenizeCommandLine(result);
  if (read.length !== expected.length || read.some((word, k) => word !== expected[k])) return null;
  return { text: result, caret: before.length + inserted.length };
}

// Why nothing of a text starts: what a shell would read in it, and for a glued quote or a joining
// backslash the word written whole.
export function refusalMessage(refusal: Refusal): { key: string; values: Record<string, string> } {
  const { cause, word, suggestion } = refusal;
  if (cause !== "quote" && cause !== "escape") return { key: `homePage.shell.${cause}`, values: { word } };
  if (suggestion === undefined) return { key: `homePage.shell.${cause}_no_form`, values: { word } };
  return { key: `homePage.shell.${cause}`, values: { word, suggestion } };
}

// Patterns (img%03d.png, *.mp4) name many files or none; there is nothing to show.
export function isRevealablePath(path: string | null | undefined): boolean {
  if (!path || path.trim() === "") return false;
  if (/%\d*d/i.test(path)) return false;
  return !/[*?[\]{}]/.test(path);
}

export { isAbsolutePath };

export function joinFolderPath(folder: string, file: string): string {
  const trimmed = isSeparatorIn(folder, folder[folder.length - 1]) ? folder.slice(0, -1) : folder;
  if (trimmed === "") return folder === "" ? file : folder + file;
  // A whole path here ("/...") names its folders with "/" alone, whatever its names hold.
  const backslash = splitsAtBackslash(trimmed) && trimmed.includes("\\");
  return `${trimmed}${backslash ? "\\" : "/"}${file}`;
}

// A relative output file is written in the output folder (the run's working folder), so
// that is where it is looked for. A name is its characters: " lead.wav" is written with
// its blank, so it is looked for with it.
export function resolveOutputFile(outputFile: string, outputFolder: string): string {
  if (outputFile.trim() === "") return "";
  if (isAbsolutePath(outputFile) || outputFolder.trim() === "") return outputFile;
  return joinFolderPath(outputFolder, outputFile);
}

export function newTaskId(now: number = Date.now(), random: number = Math.random()): string {
  const digits = random.toString(16).split(".")[1] ?? "";
  return `cli-${now}-${digits.slice(0, 13)}`;
}

export interface ExecuteInput {
  commandText: string;
  // The output folder: relative files the command names are read and written there.
  outputFolder: string;
  executable: string;
}

// The program word is always the chosen executable; a command that starts with an option
// is all arguments. Every road that submits a task takes this one value.
export function buildTaskRequest(taskId: string, input: ExecuteInput): MediaTaskRequest {
  const { args, inputPaths, outputPath } = submittedWords(input.commandText, input.outputFolder);
  return {
    task_id: taskId,
    task_type: "ffmpeg",
    command: input.executable.trim(),
    args,
    input_path: inputPaths.join(" ; "),
    output_path: outputPath.trim() === "" ? folderOutputPath(input.outputFolder) : resolveOutputFile(outputPath, input.outputFolder),
  };
}

// A command that names no output file (a null sink, the first pass of two) runs in the output
// folder all the same: the folder's own path, ending in its separator, is where the task runs.
function folderOutputPath(outputFolder: string): string {
  const folder = outputFolder.trim();
  if (folder === "" || isSeparatorIn(folder, folder[folder.length - 1])) return folder;
  return `${folder}/`;
}

export function logLine(payload: MediaTaskLogEvent): string {
  return `${payload.stream === "stderr" ? "[stderr]" : "[stdout]"} ${payload.line}`;
}
