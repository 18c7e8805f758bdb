// The workbench keeps the FFmpeg command as free text; these pure functions read it and
// rewrite it for picked inputs and an output folder. None of them fails.

import ffmpegValuelessOptions from "./ffmpegValuelessOptions.json";
import {
  inputFiles,
  optionInFolder,
  outputFiles,
  outputFormat,
  outputInFolder,
  pathInFolder,
  type Folder,
} from "./outputWords";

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
  // As FFmpeg groups the words: each input and output word, the format given for it ("" when
  // FFmpeg guesses it) and the files the word itself names.
  inputs: CommandGroup[];
  outputs: CommandGroup[];
}

export interface CommandGroup {
  word: string;
  format: string;
  files: string[];
}

export interface RewriteResult {
  text: string;
  outputPath: string;
  // Set when an argument has no written form that reads back as itself; the text is then
  // the one given.
  warning?: "unquotable";
}

// The blanks a shell splits words at, and a carriage return, so a command pasted with Windows
// line ends reads as it shows. Other spaces (U+00A0, U+3000) are characters of a word, as in
// a shell.
const isSpace = (ch: string) => ch === " " || ch === "\t" || ch === "\n" || ch === "\r";

// A backslash right before a line break continues the line, as in a shell: it and the
// break are white space. Anywhere else a backslash is an ordinary character.
function lineContinuation(text: string, at: number): number {
  if (text[at] !== "\\") return 0;
  if (text[at + 1] === "\n") return 2;
  if (text[at + 1] === "\r" && text[at + 2] === "\n") return 3;
  return 0;
}

export interface CommandWord {
  text: string;
  // Written inside quotes: the quote ("'" or '"'), or "".
  quote: string;
}

export function commandWords(text: string): CommandWord[] {
  const words: CommandWord[] = [];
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
        words.push({ text: text.slice(i + 1, close), quote: ch });
        i = close + 1;
        continue;
      }
    }
    let j = i;
    while (j < n && !isSpace(text[j]) && lineContinuation(text, j) === 0) j++;
    words.push({ text: text.slice(i, j), quote: "" });
    i = j;
  }
  return words;
}

export function tokenizeCommandLine(text: string): string[] {
  return commandWords(text).map((word) => word.text);
}

// A word a shell reads as its own syntax, not as an argument: an operator or a redirection
// ("|", "&&", ";", "2>&1", ">log.txt"), any other unquoted metacharacter of the shell ("(" is
// an error there), a comment, a command substitution; and in the first
// place an assignment or a command that runs another ("sudo", "time", "exec"). The workbench
// runs one FFmpeg command without a shell, so such a word would reach FFmpeg as a file name.
// Quotes glued inside a word ("text='a;b'") quote as a shell's do.
export function shellSyntaxWord(text: string): string | null {
  const words = commandWords(text);
  const at = shellSyntaxAt(words);
  return at < 0 ? null : words[at].text;
}

function shellSyntaxAt(words: readonly CommandWord[]): number {
  const first = words[0];
  if (first && first.quote === "" && (/^[A-Za-z_][A-Za-z0-9_]*=/u.test(first.text) || leadingCommands.has(first.text)))
    return 0;
  return words.findIndex((word) => isShellSyntax(word.quote + word.text + word.quote));
}

const leadingCommands: ReadonlySet<string> = new Set(["sudo", "time", "exec"]);

// What follows a "$" that a shell expands: a name, a digit, a special parameter, "{", "(".
const expanded = /[A-Za-z0-9_{(@*#?$!-]/u;

function isShellSyntax(word: string): boolean {
  if (word.startsWith("#")) return true;
  // A tilde starts a home folder at the start of a word and, in a word that reads as an
  // assignment, after its "=" or a ":".
  if (word.startsWith("~")) return true;
  const assignment = /^[A-Za-z_][A-Za-z0-9_]*=/u.exec(word)?.[0].length ?? -1;
  // A brace expansion: "{" with a "," or ".." before its "}", none of them quoted.
  let braces = 0;
  let listed = false;
  let quote = "";
  for (let at = 0; at < word.length; at++) {
    const c = word[at];
    const next = word[at + 1] ?? "";
    if (quote === "'") {
      if (c === quote) quote = "";
      continue;
    }
    if (quote === '"') {
      if (c === quote) quote = "";
      else if (c === "`" || (c === "$" && expanded.test(next)) || (c === "\\" && '$`"\\\n'.includes(next))) return true;
      continue;
    }
    if (c === "'" || c === '"') quote = c;
    else if ("|&;<>()`".includes(c)) return true;
    // A backslash is a character here (a Windows path keeps its own); one before a blank
    // joins two words in a shell ("my\ clip.mp4") and ends the word here.
    else if (c === "\\" && at === word.length - 1) return true;
    else if (c === "$" && (expanded.test(next) || next === "'" || next === '"')) return true;
    else if (c === "~" && assignment > 0 && (at === assignment || word[at - 1] === ":")) return true;
    else if (c === "{") braces++;
    else if (braces > 0 && (c === "," || (c === "." && next === "."))) listed = true;
    else if (c === "}" && braces > 0 && listed) return true;
  }
  return false;
}

// The written form that the tokeniser reads back as exactly `arg`, or null when there is
// none: the tokeniser knows no escapes, so an argument needing quotes must lack one kind.
// Quoted whole, a word means nothing to a shell either.
export function quoteArgument(arg: string): string | null {
  // A word a shell would read as its own syntax is quoted too, so the text is never refused
  // as shell text for what the page wrote into it.
  const needsQuotes = arg === "" || /\s/u.test(arg) || arg.startsWith('"') || arg.startsWith("'") || isShellSyntax(arg) || /[`$]/u.test(arg);
  if (!needsQuotes) return arg;
  // A shell expands "$" and backticks inside double quotes, not inside single ones.
  if (/[`$]/u.test(arg) && !arg.includes("'")) return `'${arg}'`;
  if (!arg.includes('"') && !isShellSyntax(`"${arg}"`)) return `"${arg}"`;
  if (!arg.includes("'")) return `'${arg}'`;
  return null;
}

function isOption(token: string): boolean {
  return token.length > 1 && token.startsWith("-");
}

// FFmpeg looks its own options up by the name up to a stream specifier ("-f:v tee" is "-f").
function optionName(token: string): string {
  const colon = token.indexOf(":");
  return colon < 0 ? token : token.slice(0, colon);
}

// FFmpeg looks an option up by its name up to the stream specifier.
export function takesValue(token: string): boolean {
  return isOption(token) && !valuelessFlags.has(optionName(token));
}

// FFmpeg reads the word after "--" as an output file, whatever it looks like.
const endOfOptions = "--";

export function parseCommandLine(text: string): ParsedCommandLine {
  // Shell text does not run: what it would write is nothing past the shell's own syntax.
  const words = commandWords(text);
  const syntax = shellSyntaxAt(words);
  const tokens = (syntax < 0 ? words : words.slice(0, syntax)).map((word) => word.text);
  if (tokens.length === 0) return { command: "", inputPaths: [], outputPaths: [], inputs: [], outputs: [] };
  const inputPaths: string[] = [];
  const inputs: CommandGroup[] = [];
  const outputs: CommandGroup[] = [];
  const output = (word: string) => {
    const written = outputFormat(format, fifoFormat);
    outputs.push({ word, format: written, files: outputFiles(word, written) });
    format = fifoFormat = "";
  };
  const whisper: string[] = [];
  const positional: string[] = [];
  // The "-f" and "-fifo_format" written for the next output.
  let format = "";
  let fifoFormat = "";
  for (let i = 1; i < tokens.length; i++) {
    const token = tokens[i];
    if (token === endOfOptions) {
      // "-- --" is one end of options: the next word of another kind is the output.
      while (tokens[i + 1] === endOfOptions) i++;
      if (i + 1 < tokens.length) {
        positional.push(...outputFiles(tokens[i + 1], outputFormat(format, fifoFormat)));
        output(tokens[++i]);
      }
      format = fifoFormat = "";
      continue;
    }
    if (token === "-i") {
      const next = tokens[i + 1];
      if (next !== undefined && next !== "") {
        inputPaths.push(next);
        const read = outputFormat(format);
        inputs.push({ word: next, format: read, files: inputFiles(next, read) });
        i++;
        // A format written before an input is that input's.
        format = fifoFormat = "";
      }
      continue;
    }
    if (isOption(token)) {
      if (takesValue(token) && i + 1 < tokens.length) {
        const value = tokens[++i];
        if (optionName(token) === "-f") format = value;
        else if (optionName(token) === "-fifo_format") fifoFormat = value;
        else if (filterOptions.has(token)) {
          const destination = extractWhisperDestination(value);
          if (destination) whisper.push(destination);
        }
      }
      continue;
    }
    // The files FFmpeg writes for the word: none for "-", a null sink or a protocol, each
    // slave's of a tee list.
    positional.push(...outputFiles(token, outputFormat(format, fifoFormat)).filter((file) => !file.startsWith("/dev/")));
    output(token);
  }
  return { command: tokens[0], inputPaths, outputPaths: [...whisper, ...positional], inputs, outputs };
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

const folderPaths: Folder = { join: (folder, name) => joinOutputPath(folder, name), baseName };

function trailingExtension(path: string | undefined): string | undefined {
  if (path === undefined) return undefined;
  return /\.([A-Za-z0-9]+)$/.exec(path)?.[1];
}

export function pickOutputExtension(output?: string, firstInput?: string): string {
  return trailingExtension(output) ?? trailingExtension(firstInput) ?? "mp4";
}

type Carried =
  | { kind: "token"; value: string; destination?: string; files?: string[] }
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
  // The "-f" and "-fifo_format" written for the next output.
  let format = "";
  let fifoFormat = "";
  let segmentStart = 0;
  // An output is appended only where it reads back as one: not as the value of a final
  // option that takes one, nor as the sink of a final "-f null".
  let awaitsValue = false;
  // A word that names no file of its own here ("-", a null sink, a protocol) is carried as it
  // is; "file:" and tee lists are outputs with the folder applied inside them.
  let streamOutput = false;
  const addPositional = (token: string) => {
    const written = outputFormat(format, fifoFormat);
    const files = outputFiles(token, written);
    const plain = files.length === 1 && files[0] === token && written !== "tee";
    // A protocol's output is the user's own: no file is made up beside it.
    if (files.length === 0 && token !== "-" && written !== "null") streamOutput = true;
    if (files.length === 0 || token.startsWith("/dev/")) carried.push({ kind: "token", value: token });
    else if (!plain) {
      const value = outputFolder === "" ? token : outputInFolder(token, written, outputFolder, folderPaths);
      carried.push({ kind: "token", value, files: outputFiles(value, written) });
    } else {
      carried.push({ kind: "output", index: outputs.length });
      outputs.push(token);
    }
    format = fifoFormat = "";
    segmentStart = carried.length;
  };

  for (let i = 1; i < tokens.length; i++) {
    const token = tokens[i];
    if (token === endOfOptions) {
      carried.push({ kind: "token", value: token });
      while (tokens[i + 1] === endOfOptions) carried.push({ kind: "token", value: tokens[++i] });
      if (i + 1 < tokens.length) addPositional(tokens[++i]);
      else awaitsValue = true;
      continue;
    }
    if (token === "-i") {
      const path = tokens[i + 1];
      if (path !== undefined) i++;
      // A final "-i", or one before an empty word, names no input (as parsing reads it).
      if (!path) continue;
      groups.push({ start: segmentStart, at: carried.length });
      carried.push({ kind: "input", group: groups.length - 1 });
      segmentStart = carried.length;
      format = fifoFormat = "";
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
      if (optionName(token) === "-f") format = value;
      if (token === "-fifo_format") fifoFormat = value;
      const written = outputFolder !== "" && filterOptions.has(token) ? extractWhisperDestination(value) : "";
      if (written === "") {
        // A file written beside the output (segments, a playlist, a pass log) goes where it goes.
        carried.push({ kind: "token", value: outputFolder === "" ? value : optionInFolder(token, value, outputFolder, folderPaths) });
        continue;
      }
      const destination = joinOutputPath(outputFolder, baseName(written) || `output-${stamp}.txt`);
      // The destination is written single-quoted; one that holds a single quote would read
      // back cut short.
      if (destination.includes("'")) return unchanged(text);
      carried.push({ kind: "token", value: replaceWhisperDestination(value, destination), destination });
      continue;
    }
    addPositional(token);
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

  // Files the folder was applied to inside a carried word ("file:", a tee list).
  const carriedFiles = kept.flatMap((item) => (item.kind === "token" ? (item.files ?? []) : []));
  let finals: string[];
  const appendable = !awaitsValue && outputFormat(format, fifoFormat) !== "null" && carriedFiles.length === 0 && !streamOutput;
  if (outputFolder !== "" && whisperOutput === undefined && (outputs.length > 0 || appendable)) {
    const count = Math.max(outputs.length, 1);
    finals = [];
    for (let k = 1; k <= count; k++) {
      const written = outputs[k - 1];
      if (written !== undefined && baseName(written) !== "") {
        finals.push(pathInFolder(written, outputFolder, folderPaths));
        continue;
      }
      const name = `output-${stamp}${count > 1 ? `-${k}` : ""}.${pickOutputExtension(written, inputPaths[0])}`;
      finals.push(joinOutputPath(outputFolder, name));
    }
  } else finals = [...outputs];

  // What FFmpeg writes first, in the order of the words.
  let firstFile: string | undefined;
  for (const item of kept) {
    if (item.kind === "output") firstFile = finals[item.index];
    else if (item.kind === "token" && item.files?.length) firstFile = item.files[0];
    if (firstFile !== undefined) break;
  }
  if (outputs.length === 0 && finals.length > 0) firstFile = finals[0];
  const outputPath = whisperOutput ?? firstFile ?? "";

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
  if (outputs.length === 0 && finals.length > 0) args.push(finals[0]);

  const written: string[] = [];
  for (const arg of [tokens[0], ...args]) {
    const form = quoteArgument(arg);
    if (form === null) return unchanged(text);
    written.push(form);
  }
  return { text: written.join(" "), outputPath };
}
