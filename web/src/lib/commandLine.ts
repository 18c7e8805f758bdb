// The workbench keeps the FFmpeg command as free text; these pure functions read it and
// rewrite it for picked inputs and an output folder. None of them fails.

import ffmpegValuelessOptions from "./ffmpegValuelessOptions.json";
import {
  inputFiles,
  isDeviceFormat,
  graphOptions,
  optionInFolder,
  outputFiles,
  outputFormat,
  outputInFolder,
  pathInFolder,
  readInFolder,
  readOptions,
  type Folder,
} from "./outputWords";
import { isSeparatorIn, lastSeparator, splitsAtBackslash } from "./paths";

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
  // Set when the text holds what only a shell runs: it is given back as it is, never rewritten.
  refusal?: Refusal;
}

// White space is every character of Unicode's White_Space property: a no-break space or an
// ideographic space pasted from a web page separates words as a blank does.
const spaceChar = /^\p{White_Space}$/u;
// A printable ASCII character is never one, and most characters are that.
const isSpace = (ch: string | undefined) => ch !== undefined && !(ch > " " && ch < "\x7f") && spaceChar.test(ch);
export const hasSpace = (text: string) => /\p{White_Space}/u.test(text);

// A backslash right before a line break continues the line, as in a shell: the pair is
// deleted and the word goes on. Anywhere else a backslash is an ordinary character. A line
// break is one as the text area shows it: LF, CRLF or a lone CR (a favourite may carry one).
function lineContinuation(text: string, at: number): number {
  if (text[at] !== "\\") return 0;
  if (text[at + 1] === "\n") return 2;
  if (text[at + 1] === "\r") return text[at + 2] === "\n" ? 3 : 2;
  return 0;
}
const continuedLines = /\\(?:\r\n?|\n)/gu;

// Characters nothing draws (Default_Ignorable_Code_Point: zero-width ones, joiners, direction
// controls, the byte order mark): a shell reads them as letters of a program word, and the user
// sees none, so the program word is judged without them.
const undrawn = /\p{Default_Ignorable_Code_Point}/gu;
const drawn = (word: string) => word.replace(undrawn, "");

function skipContinuations(text: string, at: number): number {
  let i = at;
  for (let step = lineContinuation(text, i); step > 0; step = lineContinuation(text, i)) i += step;
  return i;
}

// What a shell would make of a word where it does not read it as the tokeniser does and running
// it as read would not be what the user meant: an operator ("|", "&&", "out.wav|cat"), a
// redirection (">", "2>&1", "out.wav>log.txt"), a command substitution ("$(date)", backticks, also
// inside double quotes), a comment ("# note"), an assignment before the command ("FFREPORT=1"), a
// program run before FFmpeg ("nice", "env", "timeout 5"), a quoted run glued to the rest of its
// word ('title="my title"') or a value's quotes that a shell takes off ('title="x"'), or a
// backslash that joins two words ("my\ clip.mp4").
export type ShellCause = "operator" | "redirection" | "substitution" | "comment" | "assignment" | "wrapper" | "quote" | "escape";

export interface CommandWord {
  text: string;
  // Written inside quotes: the quote ("'" or '"'), or "".
  quote: string;
  // Where the word is written in the text (its quotes included).
  start: number;
  end: number;
  // Null where a shell reads the word the same or where the difference is one the workbench
  // runs as the tokeniser reads it ("it's.mp4", "trunc(iw/2)", "$5" in quotes, "Rock\&").
  shell: ShellCause | null;
}

export interface Refusal {
  cause: ShellCause;
  // The word as written; for a glued quote or a joining backslash the whole of the word a shell
  // would read.
  word: string;
  // For those two: that word written whole in quotes, as the workbench reads it.
  suggestion?: string;
}

export interface CommandReading {
  words: CommandWord[];
  // The first word a shell reads otherwise, or null.
  refusal: Refusal | null;
}

const assignment = /^[A-Za-z_][A-Za-z0-9_]*=/u;

// The program word names FFmpeg: its base name, any case, with or without ".exe".
function namesFfmpeg(word: string): boolean {
  return /^ffmpeg(?:\.exe)?$/iu.test(baseName(word));
}

// The words a shell reads. Read `asWritten`, a quote quotes only where the user writes the
// shell's way: where a word or a value begins (at the word's start or right after "=") and a
// partner closes it, and from there on in the same word; anywhere else it is a character, an
// apostrophe or an inch mark ("it's.mp4", "O'Brien", '6"screen.mp4'), as the tokeniser reads it.
// Read as a shell, every quote with a partner quotes: what it reads as its own syntax there is
// what it would run. A quote with no partner is a character in both.
interface ShellWord {
  start: number;
  end: number;
  // Its value with the quotes and escapes a shell takes off.
  value: string;
  // A quote in it quotes, or a backslash before a blank joins it to the next.
  quoted: boolean;
  joined: boolean;
  // Its value holds escapes only a shell decodes.
  untold?: boolean;
  // The first place a shell reads its own syntax at, outside quotes (a substitution also inside
  // double quotes).
  syntax: { cause: ShellCause; at: number } | null;
}

// The quote that closes the one at `at`, as a shell finds it (a backslash escapes inside double
// quotes and inside "$'...'"), or -1.
function partnerOf(text: string, at: number, dollar = false): number {
  const quote = text[at];
  if (quote === "'" && !dollar) return text.indexOf("'", at + 1);
  for (let i = at + 1; i < text.length; i++) {
    if (text[i] === "\\") i++;
    else if (text[i] === quote) return i;
  }
  return -1;
}

// What follows a backslash inside double quotes that a shell takes it off for.
const escapedInDoubleQuotes = '$`"\\';

function mark(word: ShellWord, cause: ShellCause, at: number) {
  word.syntax ??= { cause, at };
}

function shellWords(text: string, asWritten: boolean): ShellWord[] {
  const words: ShellWord[] = [];
  const n = text.length;
  let i = 0;
  while (i < n) {
    if (isSpace(text[i])) {
      i++;
      continue;
    }
    const continued = lineContinuation(text, i);
    if (continued > 0) {
      i += continued;
      continue;
    }
    const word: ShellWord = { start: i, end: i, value: "", quoted: false, joined: false, syntax: null };
    // The value is built from runs of the text, not a character at a time: a long word stays cheap.
    let value = "";
    let from = i;
    while (i < n && !isSpace(text[i])) {
      const step = lineContinuation(text, i);
      if (step > 0) {
        value += text.slice(from, i);
        i += step;
        from = i;
        continue;
      }
      const c = text[i];
      if (c === "\\" && i + 1 < n) {
        // A shell takes the next character as it is: "Rock\&" holds no operator.
        const next = text[i + 1];
        if (next === " " || next === "\t") word.joined = true;
        value += text.slice(from, i) + next;
        i += 2;
        from = i;
        continue;
      }
      // "$'...'" and '$"..."' quote as a shell's own syntax: the "$" goes, and the word is
      // refused even where its bounds are the tokeniser's ("$'a\x20b'" is "a b").
      const dollar = asWritten && text[i - 1] === "$" && i - 1 >= from;
      const opens = (at: number) => at === word.start || text[at - 1] === "=";
      if ((c === "'" || c === '"') && (!asWritten || word.quoted || opens(i) || (dollar && opens(i - 1)))) {
        const close = partnerOf(text, i, dollar);
        if (close >= 0) {
          word.quoted = true;
          if (dollar) {
            mark(word, "quote", i - 1);
            // Its escapes are a shell's own ("\n", "\x20"): no value is told for them.
            if (c === "'" && text.slice(i, close).includes("\\")) word.untold = true;
          }
          value += text.slice(from, dollar ? i - 1 : i);
          let inner = i + 1;
          for (let k = i + 1; c === '"' && k < close; k++) {
            const d = text[k];
            if (d === "`" || (d === "$" && text[k + 1] === "(")) mark(word, "substitution", k);
            const continuedInside = lineContinuation(text, k);
            if (continuedInside > 0) {
              value += text.slice(inner, k);
              k += continuedInside - 1;
              inner = k + 1;
            } else if (d === "\\" && escapedInDoubleQuotes.includes(text[k + 1] ?? "")) {
              value += text.slice(inner, k) + text[k + 1];
              k++;
              inner = k + 1;
            }
          }
          value += text.slice(inner, close);
          i = close + 1;
          from = i;
          continue;
        }
      }
      if (c === "`" || (c === "$" && text[i + 1] === "(")) mark(word, "substitution", i);
      else if (c === "#" && i === word.start) mark(word, "comment", i);
      else if (c === "<" || c === ">" || (c === "&" && text[i + 1] === ">")) mark(word, "redirection", i);
      else if (c === "|" || c === "&" || c === ";") mark(word, "operator", i);
      i++;
    }
    value += text.slice(from, i);
    word.end = i;
    word.value = value;
    words.push(word);
  }
  return words;
}

// The one reading of a command's text: the words as the tokeniser reads them, each with what a
// shell would make of it. Every road (the parse, the rewrite, Run) takes this reading.
export function readCommand(text: string): CommandReading {
  const words: CommandWord[] = [];
  const n = text.length;
  let i = 0;
  while (i < n) {
    if (isSpace(text[i])) {
      i++;
      continue;
    }
    const continued = lineContinuation(text, i);
    if (continued > 0) {
      i += continued;
      continue;
    }
    const ch = text[i];
    if (ch === '"' || ch === "'") {
      const close = text.indexOf(ch, i + 1);
      if (close >= 0) {
        const inner = text.slice(i + 1, close);
        // Inside double quotes a shell deletes a continued line's pair too.
        const value = ch === '"' ? inner.replace(continuedLines, "") : inner;
        words.push({ text: value, quote: ch, start: i, end: close + 1, shell: null });
        i = close + 1;
        continue;
      }
    }
    let value = "";
    let j = i;
    let from = i;
    while (j < n && !isSpace(text[j])) {
      const step = lineContinuation(text, j);
      if (step > 0) {
        value += text.slice(from, j);
        j += step;
        from = j;
        continue;
      }
      j++;
    }
    value += text.slice(from, j);
    words.push({ text: value, quote: "", start: i, end: j, shell: null });
    i = j;
  }

  // Both readings go through the text in order, so each is walked beside the words once.
  let at = 0;
  // Where a shell pairs quotes across words ("it's.mp4 ... O'Brien"), the words are read as
  // written, and the syntax is what stands outside the quotes that quote there: two apostrophes
  // hide no "&&" between them, and one exposes nothing of a word in quotes of its own after it.
  const crossed: ShellWord[] = [];
  let same = 0;
  for (const shell of shellWords(text, false)) {
    if (shell.quoted) {
      while (same < words.length && words[same].start < shell.start) same++;
      if (words[same]?.start !== shell.start || words[same].end !== shell.end) {
        crossed.push(shell);
        continue;
      }
    }
    if (!shell.syntax) continue;
    const place = shell.syntax.at;
    while (at < words.length && words[at].end <= place) at++;
    if (at < words.length && words[at].start <= place) words[at].shell = shell.syntax.cause;
  }
  const shells = new Map<number, ShellWord>();
  at = 0;
  let marked = 0;
  let span = 0;
  for (const shell of shellWords(text, true)) {
    shells.set(shell.start, shell);
    if (shell.syntax) {
      const place = shell.syntax.at;
      while (span < crossed.length && crossed[span].end <= place) span++;
      while (marked < words.length && words[marked].end <= place) marked++;
      // A shell's "$'...'" is refused wherever the page reads it as quoting.
      const hidden = (span < crossed.length && crossed[span].start <= place) || shell.syntax.cause === "quote";
      if (hidden && marked < words.length && words[marked].start <= place) words[marked].shell ??= shell.syntax.cause;
    }
    while (at < words.length && words[at].start < shell.start) at++;
    let last = at;
    while (last + 1 < words.length && words[last + 1].start < shell.end) last++;
    if (at >= words.length || words[at].start >= shell.end) continue;
    // A continued line's pair right after a quoted run belongs to neither reading.
    const end = words[last].end;
    const sameBounds = last === at && (end === shell.end || skipContinuations(text, end) === shell.end);
    if (!sameBounds) words[at].shell ??= shell.quoted ? "quote" : "escape";
  }
  // A quote that opens a value right after the word's first "=" and closes at the word's end
  // plainly quotes ('title="x"'): a shell hands FFmpeg the value without it, and that value is
  // what the user means. Only FFmpeg's graph parser takes such a quote off itself, an
  // apostrophe ("select='gt(scene\,0.4)'"); it keeps a double quote.
  const graphs = graphValues(words);
  for (const [k, word] of words.entries()) {
    if (k === 0 || word.shell !== null || word.quote !== "") continue;
    const quote = valueQuote(word.text);
    if (quote !== "" && !(quote === "'" && graphs.has(k))) word.shell = "quote";
  }

  const first = words[0];
  if (first && first.shell === null) {
    // The program word as written (a Windows path keeps its backslashes) or as a shell reads it.
    const program = (word: CommandWord) => namesFfmpeg(drawn(word.text)) || namesFfmpeg(drawn(shells.get(word.start)?.value ?? ""));
    // A wrapper's program word is followed by FFmpeg's options and comes before FFmpeg's first
    // input; a later "ffmpeg" that ends the command, comes after an "-i" (an input, an output, a
    // value: "ffmpeg7 -i a.mp4 -map 0:v out/ffmpeg -map 0:a b.mp4") or is a value with an "="
    // ("comment=/usr/bin/ffmpeg") is FFmpeg's own argument.
    const firstInput = words.findIndex((word) => word.text === "-i");
    const wraps = (word: CommandWord, k: number) => {
      const end = Math.max(word.end, shells.get(word.start)?.end ?? 0);
      return (firstInput < 0 || k < firstInput) && !word.text.includes("=") && program(word) && (words.find((next) => next.start >= end)?.text.startsWith("-") ?? false);
    };
    if (first.quote === "" && assignment.test(first.text)) first.shell = "assignment";
    else if (!first.text.startsWith("-") && !program(first) && words.some((word, k) => k > 0 && wraps(word, k))) first.shell = "wrapper";
  }
  const refused = words.find((word) => word.shell !== null);
  return { words, refusal: refused ? refusalOf(text, refused, shells.get(refused.start)) : null };
}

// The quote of a value's run that takes the rest of the word after its first "=", or "".
function valueQuote(word: string): string {
  const equals = word.indexOf("=");
  const quote = word[equals + 1];
  if (equals < 0 || (quote !== "'" && quote !== '"') || /['"]/u.test(word.slice(0, equals))) return "";
  return partnerOf(word, equals + 1) === word.length - 1 ? quote : "";
}

// The words that are a filter graph option's value, as FFmpeg pairs each option with its value.
function graphValues(words: readonly CommandWord[]): Set<number> {
  const values = new Set<number>();
  // A command that starts with an option is all arguments.
  for (let k = words[0]?.text.startsWith("-") ? 0 : 1; k < words.length; k++) {
    if (!takesValue(words[k].text)) continue;
    if (graphOptions.has(optionName(words[k].text))) values.add(k + 1);
    k++;
  }
  return values;
}

function refusalOf(text: string, word: CommandWord, shell: ShellWord | undefined): Refusal {
  const cause = word.shell as ShellCause;
  if ((cause !== "quote" && cause !== "escape") || shell === undefined) return { cause, word: word.text };
  const written = text.slice(shell.start, shell.end);
  // Written whole in quotes, so the user sees where the word the shell read begins and ends.
  const suggestion = shell.untold ? null : (quotedForm(shell.value) ?? quoteArgument(shell.value));
  return suggestion === null ? { cause, word: written } : { cause, word: written, suggestion };
}
export function commandWords(text: string): CommandWord[] {
  return readCommand(text).words;
}

export function tokenizeCommandLine(text: string): string[] {
  return commandWords(text).map((word) => word.text);
}

// What in the text only a shell would run, or null: nothing of such a text starts or is rewritten.
export function commandRefusal(text: string): Refusal | null {
  return readCommand(text).refusal;
}

// What follows a "$" that a shell expands: a name, a digit, a special parameter, "{", "(".
const expanded = /[A-Za-z0-9_{(@*#?$!-]/u;

// Whether a shell would read the word otherwise than as written: the page quotes such a word
// when it writes one, so the text it writes also reads the same in a terminal.
function shellReadsOtherwise(word: string): boolean {
  if (word.startsWith("#")) return true;
  // A tilde starts a home folder at the start of a word and, in a word that reads as an
  // assignment, after its "=" or a ":".
  if (word.startsWith("~")) return true;
  const assigned = assignment.exec(word)?.[0].length ?? -1;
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
    // joins two words in a shell ("my\ clip.mp4") and ends the word here. Before a quote or
    // another backslash a shell reads it as an escape: that quote opens nothing.
    else if (c === "\\") {
      if (at === word.length - 1) return true;
      if ("\\'\"".includes(next)) at++;
    }
    else if (c === "$" && (expanded.test(next) || next === "'" || next === '"')) return true;
    else if (c === "~" && assigned > 0 && (at === assigned || word[at - 1] === ":")) return true;
    else if (c === "{") braces++;
    else if (braces > 0 && (c === "," || (c === "." && next === "."))) listed = true;
    else if (c === "}" && braces > 0 && listed) return true;
  }
  // A quote left open would pair with one in a later word ("it's.mp4" is written in quotes).
  return quote !== "";
}

// Written as it is, the argument is one word read back as itself that a shell bounds the same.
function readsBackPlain(arg: string): boolean {
  // After a first word that no rule for the program word touches, and before words in quotes of
  // either kind, which a quote of its own after an "=" would pair with.
  const words = readCommand(`- ${arg} "'" '"'`).words;
  return words.length === 4 && words[1].text === arg && words.every((word) => word.shell === null);
}

// The written form that the tokeniser reads back as exactly `arg`, or null when there is
// none: the tokeniser knows no escapes, so an argument needing quotes must lack one kind.
export function quoteArgument(arg: string): string | null {
  const needsQuotes = arg === "" || hasSpace(arg) || arg.startsWith('"') || arg.startsWith("'") || /[`$]/u.test(arg) || shellReadsOtherwise(arg) || !readsBackPlain(arg);
  return needsQuotes ? quotedForm(arg) : arg;
}

// The argument whole in quotes that the tokeniser and a shell both read back as it, or null.
function quotedForm(arg: string): string | null {
  // A shell expands "$" and backticks inside double quotes, not inside single ones.
  if (/[`$]/u.test(arg) && !arg.includes("'")) return `'${arg}'`;
  if (!arg.includes('"') && !shellReadsOtherwise(`"${arg}"`) && !/\\[\r\n]/u.test(arg)) return `"${arg}"`;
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
  return parseWords(readCommand(text).words);
}

function parseWords(words: readonly CommandWord[]): ParsedCommandLine {
  // Shell text does not run: what it would write is nothing past the shell's own syntax.
  const syntax = words.findIndex((word) => word.shell !== null);
  return parseTokens((syntax < 0 ? words : words.slice(0, syntax)).map((word) => word.text));
}

function parseTokens(tokens: readonly string[]): ParsedCommandLine {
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
  const cut = lastSeparator(path);
  return cut < 0 ? path : path.slice(cut + 1);
}

function endsWithSeparator(path: string): boolean {
  return isSeparatorIn(path, path[path.length - 1]);
}

export function joinOutputPath(folder: string, fileName: string): string {
  const trimmed = endsWithSeparator(folder) ? folder.slice(0, -1) : folder;
  // The root folder itself: its separator is the whole folder and must stay.
  if (trimmed === "") return folder === "" ? fileName : folder + fileName;
  // A whole path here ("/...") names its folders with "/" alone, whatever its names hold.
  const backslash =
    /^[A-Za-z]:[\\/]/.test(trimmed) || trimmed.startsWith("\\\\") || (splitsAtBackslash(trimmed) && trimmed.includes("\\"));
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
  | { kind: "token"; value: string; destination?: string; files?: string[] }
  | { kind: "output"; index: number }
  | { kind: "input"; group: number };

interface InputGroup {
  // The carried items from `start` up to the input itself are the options written for it.
  start: number;
  at: number;
  // The format written for it: a device's word names no file.
  format: string;
}

function unchanged(text: string, refusal?: Refusal): RewriteResult {
  const first = parseCommandLine(text).outputPaths[0] ?? "";
  return refusal ? { text, outputPath: first, refusal } : { text, outputPath: first, warning: "unquotable" };
}

export function rewriteCommandLine(
  text: string,
  inputPaths: readonly string[],
  outputFolder: string,
  now: number = Date.now(),
  // Which sub-folders the picked folder holds: a relative output keeps its own only there.
  hasFolder: (subFolder: string) => boolean = () => false,
): RewriteResult {
  const folderPaths: Folder = { join: joinOutputPath, baseName, hasFolder };
  // The reading Run takes: text a shell would read otherwise is given back as it is.
  const reading = readCommand(text);
  if (reading.refusal) return unchanged(text, reading.refusal);
  const tokens = reading.words.map((word) => word.text);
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
    if ((files.length === 0 && token !== "-" && written !== "null") || isDeviceFormat(written, "E")) streamOutput = true;
    if (files.length === 0 || token.startsWith("/dev/") || isDeviceFormat(written, "E")) carried.push({ kind: "token", value: token });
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
      groups.push({ start: segmentStart, at: carried.length, format });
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
      if (readOptions.has(optionName(token))) {
        carried.push({ kind: "token", value: readInFolder(value, outputFolder, folderPaths) });
        continue;
      }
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
        // A name that is only a separator in the folder's reading ("/\\" put into "D:/") names a
        // folder there: the output gets a new name, as it would on the next rewrite.
        const moved = pathInFolder(written, outputFolder, folderPaths);
        if (baseName(moved) !== "") {
          finals.push(moved);
          continue;
        }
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

  // The run is in the output's folder: what the command reads is written whole in the picked
  // folder, where it was read before.
  const read = (path: string) => readInFolder(path, outputFolder, folderPaths);
  const extra = inputPaths.slice(groups.length).flatMap((path) => ["-i", read(path)]);
  const args: string[] = groups.length === 0 ? [...extra] : [];
  const lastKept = Math.min(groups.length, inputPaths.length) - 1;
  for (const item of kept) {
    if (item.kind === "token") args.push(item.value);
    else if (item.kind === "output") args.push(finals[item.index]);
    else {
      const path = inputPaths[item.group];
      args.push("-i", isDeviceFormat(groups[item.group].format, "D") ? path : read(path));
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

export interface SubmittedWords {
  // The arguments FFmpeg is given (the program word is the chosen executable's).
  args: string[];
  // What those arguments read and write first, as the page reads them.
  inputPaths: string[];
  outputPath: string;
}

// What Run submits for the text: its words, each relative file FFmpeg reads or writes made
// whole in the output folder, as the folder pick writes them but kept as typed (no base name
// for a missing sub-folder), because the run's working folder is the output's own folder, not
// the output folder. Protocols, devices, "-" and whole paths stay; the text is not touched.
export function submittedWords(text: string, outputFolder: string): SubmittedWords {
  const words = readCommand(text).words.map((word) => word.text);
  // A command that starts with an option is all arguments.
  const args = words.length > 0 && !words[0].startsWith("-") ? words.slice(1) : words;
  const whole = [words[0] ?? "", ...wordsInFolder(args, outputFolder.trim())];
  const parsed = parseTokens(whole);
  return { args: whole.slice(1), inputPaths: parsed.inputPaths, outputPath: unescapeFilterPath(parsed.outputPaths[0] ?? "") };
}

// The arguments with the folder applied to the files they name, word for word.
function wordsInFolder(args: readonly string[], folder: string): string[] {
  if (folder === "") return [...args];
  const paths: Folder = { join: joinOutputPath, baseName, asWritten: true };
  const out: string[] = [];
  // The "-f" and "-fifo_format" written for the next input or output.
  let format = "";
  let fifoFormat = "";
  const output = (word: string) => {
    const written = outputFormat(format, fifoFormat);
    out.push(isDeviceFormat(written, "E") ? word : outputInFolder(word, written, folder, paths));
    format = fifoFormat = "";
  };
  for (let i = 0; i < args.length; i++) {
    const word = args[i];
    out.push(word);
    if (word === endOfOptions) {
      while (args[i + 1] === endOfOptions) out.push(args[++i]);
      if (i + 1 < args.length) output(args[++i]);
      continue;
    }
    if (word === "-i") {
      if (i + 1 >= args.length) continue;
      const path = args[++i];
      out.push(isDeviceFormat(format, "D") ? path : readInFolder(path, folder, paths));
      if (path !== "") format = fifoFormat = "";
      continue;
    }
    if (isOption(word)) {
      if (!takesValue(word) || i + 1 >= args.length) continue;
      const value = args[++i];
      if (optionName(word) === "-f") format = value;
      if (word === "-fifo_format") fifoFormat = value;
      if (readOptions.has(optionName(word))) out.push(readInFolder(value, folder, paths));
      else if (filterOptions.has(word)) out.push(destinationInFolder(value, folder, paths));
      else out.push(optionInFolder(word, value, folder, paths));
      continue;
    }
    out.pop();
    output(word);
  }
  return out;
}

// A transcription filter's destination, written whole in the folder where it is a relative file.
function destinationInFolder(value: string, folder: string, paths: Folder): string {
  const destination = unescapeFilterPath(extractWhisperDestination(value));
  if (destination === "") return value;
  const whole = outputInFolder(destination, "", folder, paths);
  // Written single-quoted: one holding a single quote would read back cut short.
  return whole === destination || whole.includes("'") ? value : replaceWhisperDestination(value, whole);
}
