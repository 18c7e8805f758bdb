// The workbench keeps the FFmpeg command as free text; these pure functions read it and
// rewrite it for picked inputs and an output folder. None of them fails.

import ffmpegValuelessOptions from "./ffmpegValuelessOptions.json";

// The options FFmpeg reads without a value: the first twelve by hand, the rest as
// tools/ffmpeg_valueless_options.sh read them off Debian's FFmpeg (every option of
// `-h full` it takes as a last argument, and every "no" form it takes). The native runner
// reads commands by the same file.
export const valuelessFlags: ReadonlySet<string> = new Set([
  "-y",
  "-n",
  "-vn",
  "-an",
  "-sn",
  "-dn",
  "-shortest",
  "-hide_banner",
  "-nostdin",
  "-stats",
  "-copyts",
  "-re",
  ...ffmpegValuelessOptions,
]);

// Only audio and complex graphs can carry a transcription filter.
const filterOptions: ReadonlySet<string> = new Set(["-af", "-filter:a", "-filter_complex"]);

export interface ParsedCommandLine {
  command: string;
  inputPaths: string[];
  outputPaths: string[];
}

export interface RewriteResult {
  text: string;
  outputPath: string;
  // Set when an argument has no written form that reads back as itself; the text is then
  // the one given.
  warning?: "unquotable";
}

const isSpace = (ch: string) => /\s/u.test(ch);

// A backslash right before a line break continues the line, as in a shell: it and the
// break are white space. Anywhere else a backslash is an ordinary character.
function lineContinuation(text: string, at: number): number {
  if (text[at] !== "\\") return 0;
  if (text[at + 1] === "\n") return 2;
  if (text[at + 1] === "\r" && text[at + 2] === "\n") return 3;
  return 0;
}

export function tokenizeCommandLine(text: string): string[] {
  const tokens: string[] = [];
  const n = text.length;
  let i = 0;
  while (i < n) {
    const ch = text[i];
    if (isSpace(ch)) {
      i++;
      continue;
    }
    const continued = lineContinuation(text, i);
    if (continued > 0) {
      i += continued;
      continue;
    }
    if (ch === '"' || ch === "'") {
      const close = text.indexOf(ch, i + 1);
      if (close >= 0) {
        tokens.push(text.slice(i + 1, close));
        i = close + 1;
        continue;
      }
    }
    let j = i;
    while (j < n && !isSpace(text[j]) && lineContinuation(text, j) === 0) j++;
    tokens.push(text.slice(i, j));
    i = j;
  }
  return tokens;
}

// The written form that the tokeniser reads back as exactly `arg`, or null when there is
// none: the tokeniser knows no escapes, so an argument needing quotes must lack one kind.
export function quoteArgument(arg: string): string | null {
  const needsQuotes = arg === "" || /\s/u.test(arg) || arg.startsWith('"') || arg.startsWith("'");
  if (!needsQuotes) return arg;
  if (!arg.includes('"')) return `"${arg}"`;
  if (!arg.includes("'")) return `'${arg}'`;
  return null;
}

function isOption(token: string): boolean {
  return token.length > 1 && token.startsWith("-");
}

// FFmpeg looks an option up by its name up to the stream specifier.
export function takesValue(token: string): boolean {
  if (!isOption(token)) return false;
  const colon = token.indexOf(":");
  return !valuelessFlags.has(colon < 0 ? token : token.slice(0, colon));
}

// Devices (the null sink of a first pass) are written as they are, like "-" for the
// standard output: joined to a folder they would be files.
function isCarriedOutput(token: string): boolean {
  return token === "-" || token.startsWith("/dev/");
}

export function parseCommandLine(text: string): ParsedCommandLine {
  const tokens = tokenizeCommandLine(text);
  if (tokens.length === 0) return { command: "", inputPaths: [], outputPaths: [] };
  const inputPaths: string[] = [];
  const whisper: string[] = [];
  const positional: string[] = [];
  let format = "";
  for (let i = 1; i < tokens.length; i++) {
    const token = tokens[i];
    if (token === "-i") {
      const next = tokens[i + 1];
      if (next !== undefined && next !== "") {
        inputPaths.push(next);
        i++;
        // A format written before an input is that input's.
        format = "";
      }
      continue;
    }
    if (isOption(token)) {
      if (takesValue(token) && i + 1 < tokens.length) {
        const value = tokens[++i];
        if (token === "-f") format = value.trim().toLowerCase();
        else if (filterOptions.has(token)) {
          const destination = extractWhisperDestination(value);
          if (destination) whisper.push(destination);
        }
      }
      continue;
    }
    if (!isCarriedOutput(token) && format !== "null") positional.push(token);
    format = "";
  }
  return { command: tokens[0], inputPaths, outputPaths: [...whisper, ...positional] };
}

const destinationValue = String.raw`('([^']*)'|"([^"]*)"|([^:,\s]+))`;
const whisperPattern = new RegExp(String.raw`whisper=[^\r\n]*?destination=` + destinationValue, "u");
const whisperWordPattern = new RegExp(
  String.raw`(?<![A-Za-z0-9_])whisper=[^\r\n]*?(?<![A-Za-z0-9_])destination=` + destinationValue,
  "u",
);

export function extractWhisperDestination(value: string): string {
  const match = whisperPattern.exec(value);
  if (!match) return "";
  return match[2] ?? match[3] ?? match[4] ?? "";
}

export function escapeFilterPath(path: string): string {
  const slashed = path.replaceAll("\\", "/");
  return /^[A-Za-z]:/.test(slashed) ? `${slashed[0]}\\${slashed.slice(1)}` : slashed;
}

export function unescapeFilterPath(path: string): string {
  return /^[A-Za-z]\\:\//.test(path) ? path[0] + path.slice(2) : path;
}

export function replaceWhisperDestination(value: string, destination: string): string {
  const match = whisperWordPattern.exec(value);
  if (!match) return value;
  const end = match.index + match[0].length;
  const start = end - match[1].length;
  return `${value.slice(0, start)}'${escapeFilterPath(destination)}'${value.slice(end)}`;
}

export function baseName(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut < 0 ? path : path.slice(cut + 1);
}

function endsWithSeparator(path: string): boolean {
  return path.endsWith("/") || path.endsWith("\\");
}

export function joinOutputPath(folder: string, fileName: string): string {
  const trimmed = endsWithSeparator(folder) ? folder.slice(0, -1) : folder;
  // The root folder itself: its separator is the whole folder and must stay.
  if (trimmed === "") return folder === "" ? fileName : folder + fileName;
  const backslash = /^[A-Za-z]:[\\/]/.test(trimmed) || trimmed.startsWith("\\\\") || trimmed.includes("\\");
  return `${trimmed}${backslash ? "\\" : "/"}${fileName}`;
}

function trailingExtension(path: string | undefined): string | undefined {
  if (path === undefined) return undefined;
  return /\.([A-Za-z0-9]+)$/.exec(path)?.[1];
}

export function pickOutputExtension(output?: string, firstInput?: string): string {
  return trailingExtension(output) ?? trailingExtension(firstInput) ?? "mp4";
}

type Carried =
  | { kind: "token"; value: string; destination?: string }
  | { kind: "output"; index: number }
  | { kind: "input"; group: number };

interface InputGroup {
  // The carried items from `start` up to the input itself are the options written for it.
  start: number;
  at: number;
}

function unchanged(text: string): RewriteResult {
  const first = parseCommandLine(text).outputPaths[0] ?? "";
  return { text, outputPath: first, warning: "unquotable" };
}

export function rewriteCommandLine(
  text: string,
  inputPaths: readonly string[],
  outputFolder: string,
  now: number = Date.now(),
): RewriteResult {
  const tokens = tokenizeCommandLine(text);
  if (tokens.length === 0) return { text, outputPath: "" };
  const stamp = String(Math.max(0, Math.trunc(now)));

  const carried: Carried[] = [];
  const groups: InputGroup[] = [];
  const outputs: string[] = [];
  let format = "";
  let segmentStart = 0;
  // An output is appended only where it reads back as one: not as the value of a final
  // option that takes one, nor as the sink of a final "-f null".
  let awaitsValue = false;

  for (let i = 1; i < tokens.length; i++) {
    const token = tokens[i];
    if (token === "-i") {
      const path = tokens[i + 1];
      if (path !== undefined) i++;
      // A final "-i", or one before an empty word, names no input (as parsing reads it).
      if (!path) continue;
      groups.push({ start: segmentStart, at: carried.length });
      carried.push({ kind: "input", group: groups.length - 1 });
      segmentStart = carried.length;
      format = "";
      continue;
    }
    if (isOption(token)) {
      carried.push({ kind: "token", value: token });
      if (!takesValue(token)) continue;
      if (i + 1 >= tokens.length) {
        awaitsValue = true;
        continue;
      }
      const value = tokens[++i];
      if (token === "-f") format = value.trim().toLowerCase();
      const written = outputFolder !== "" && filterOptions.has(token) ? extractWhisperDestination(value) : "";
      if (written === "") {
        carried.push({ kind: "token", value });
        continue;
      }
      const destination = joinOutputPath(outputFolder, baseName(written) || `output-${stamp}.txt`);
      // The destination is written single-quoted; one that holds a single quote would read
      // back cut short.
      if (destination.includes("'")) return unchanged(text);
      carried.push({ kind: "token", value: replaceWhisperDestination(value, destination), destination });
      continue;
    }
    if (isCarriedOutput(token) || format === "null") carried.push({ kind: "token", value: token });
    else {
      carried.push({ kind: "output", index: outputs.length });
      outputs.push(token);
    }
    format = "";
    segmentStart = carried.length;
  }

  // The k-th picked file takes the place of the k-th written input, together with the
  // options written before it (a format, a frame rate, a seek); written inputs beyond the
  // picked ones go with their options, picked ones beyond the written follow the last.
  const dropped = new Set<number>();
  for (const [k, group] of groups.entries()) {
    if (k < inputPaths.length) continue;
    for (let at = group.start; at <= group.at; at++) dropped.add(at);
  }
  const kept = carried.filter((_, at) => !dropped.has(at));
  // A later transcription destination replaces an earlier one; one dropped with its input
  // is gone.
  let whisperOutput: string | undefined;
  for (const item of kept) if (item.kind === "token" && item.destination !== undefined) whisperOutput = item.destination;

  let finals: string[];
  const appendable = !awaitsValue && format !== "null";
  if (outputFolder !== "" && whisperOutput === undefined && (outputs.length > 0 || appendable)) {
    const count = Math.max(outputs.length, 1);
    finals = [];
    for (let k = 1; k <= count; k++) {
      const written = outputs[k - 1];
      const name =
        (written !== undefined ? baseName(written) : "") ||
        `output-${stamp}${count > 1 ? `-${k}` : ""}.${pickOutputExtension(written, inputPaths[0])}`;
      finals.push(joinOutputPath(outputFolder, name));
    }
  } else finals = [...outputs];

  const outputPath = whisperOutput ?? finals[0] ?? "";

  const extra = inputPaths.slice(groups.length).flatMap((path) => ["-i", path]);
  const args: string[] = groups.length === 0 ? [...extra] : [];
  const lastKept = Math.min(groups.length, inputPaths.length) - 1;
  for (const item of kept) {
    if (item.kind === "token") args.push(item.value);
    else if (item.kind === "output") args.push(finals[item.index]);
    else {
      args.push("-i", inputPaths[item.group]);
      if (item.group === lastKept) args.push(...extra);
    }
  }
  if (outputs.length === 0 && outputPath !== "" && whisperOutput === undefined) args.push(outputPath);

  const written: string[] = [];
  for (const arg of [tokens[0], ...args]) {
    const form = quoteArgument(arg);
    if (form === null) return unchanged(text);
    written.push(form);
  }
  return { text: written.join(" "), outputPath };
}
