// What an output word names, read as FFmpeg 5.1 opens it: "-" is the standard output, a
// protocol prefix ("pipe:", "rtmp://", "md5:") is no plain file, a tee list writes each of its
// slaves. The native runner reads words by the same rule (src/task/ffmpeg_arguments.cpp);
// tests/fixtures/output_words.json keeps the two the same.

import ffmpegDevices from "./ffmpegDevices.json";
import ffmpegFileOptions from "./ffmpegFileOptions.json";
import ffmpegFilterOptions from "./ffmpegFilterOptions.json";
import ffmpegReadOptions from "./ffmpegReadOptions.json";
import { isSeparatorIn, lastSeparator, pathParts } from "./paths";

// Options whose value names a file FFmpeg writes, opened as written ("url") or as a plain
// path that knows no protocol ("path").
export const fileOptions: ReadonlyMap<string, "url" | "path"> = new Map(
  Object.entries(ffmpegFileOptions as Record<string, "url" | "path">),
);

// Options whose value names a file FFmpeg reads (a graph's script, an attachment, a preset, a
// key or a certificate): relative to the folder the run is in, like an input. The native
// runner holds the same files against the command's writes.
export const readOptions: ReadonlySet<string> = new Set([
  ...Object.entries(ffmpegFilterOptions as Record<string, "graph" | "script">)
    .filter(([, kind]) => kind === "script")
    .map(([option]) => option),
  ...Object.keys(ffmpegReadOptions),
]);

// Options whose value is a filter graph, which FFmpeg's graph parser reads with quotes of its
// own: a single-quoted run there is FFmpeg's to take off, as a shell would.
export const graphOptions: ReadonlySet<string> = new Set(
  Object.entries(ffmpegFilterOptions as Record<string, "graph" | "script">)
    .filter(([, kind]) => kind === "graph")
    .map(([option]) => option),
);

// The device formats of Debian's FFmpeg as `ffmpeg -devices` lists them, "D" where it reads
// one and "E" where it writes one: the word names a device, a display or a graph, no file.
const devices: ReadonlyMap<string, string> = new Map(Object.entries(ffmpegDevices as Record<string, string>));

export function isDeviceFormat(format: string, use: "D" | "E"): boolean {
  return devices.get(formatName(format))?.includes(use) ?? false;
}

const schemeChars = /^[A-Za-z0-9+.-]*/;
const drivePath = /^[A-Za-z]:[\\/]/;

// FFmpeg takes the characters of a scheme up to ":" as a protocol's name, and fails on a name
// it does not know: either way the word is not a file here. A drive path is a path.
export function hasProtocol(word: string): boolean {
  if (drivePath.test(word)) return false;
  const scheme = schemeChars.exec(word)?.[0] ?? "";
  if (word[scheme.length] === ":") return true;
  return word.startsWith("subfile,") && word.includes(":", 8);
}

// Protocols that write the file named by the rest of the word.
const nestedPrefixes = ["md5:", "crypto:", "crypto+"];

const whiteSpace = " \n\t\r";

// One item of a "|" list, as FFmpeg's tokeniser reads it: a backslash takes the next character,
// single quotes take a run, blanks at either end are dropped. Returns the item and where the
// list goes on.
function listItem(text: string, from: number, terms: string): { value: string; end: number } {
  let at = from;
  while (at < text.length && whiteSpace.includes(text[at])) at++;
  let value = "";
  let kept = 0;
  while (at < text.length && !terms.includes(text[at])) {
    const c = text[at++];
    if (c === "\\" && at < text.length) {
      value += text[at++];
      kept = value.length;
    } else if (c === "'") {
      while (at < text.length && text[at] !== "'") value += text[at++];
      if (at < text.length) {
        at++;
        kept = value.length;
      }
    } else {
      value += c;
      if (!whiteSpace.includes(c)) kept = value.length;
    }
  }
  return { value: value.slice(0, kept), end: at };
}

function trimList(text: string): string {
  let start = 0;
  let end = text.length;
  while (start < end && whiteSpace.includes(text[start])) start++;
  while (end > start && whiteSpace.includes(text[end - 1])) end--;
  return text.slice(start, end);
}

export interface TeeSlave {
  // "[f=mpegts:onfail=ignore]" as the slave carries it, or "".
  options: string;
  file: string;
  // The format the slave's file is written by, as outputFormat reads it ("" when guessed).
  format: string;
  // The files its options name for its muxer ("hls_segment_filename=seg%d.ts").
  optionFiles: string[];
}

// FFmpeg matches a format's name without regard to ASCII case.
function formatName(name: string): string {
  return name.replace(/[A-Z]/gu, (c) => c.toLowerCase());
}

// The format a word is written by, given its "f" (or "-f") and "fifo_format" (or
// "-fifo_format"): the fifo muxer hands the word on to its own format, a tee list or a null
// sink among them.
export function outputFormat(format: string, fifoFormat = ""): string {
  const name = formatName(format);
  if (name !== "fifo") return name;
  const inner = formatName(fifoFormat);
  return inner === "fifo" ? "" : inner;
}

// The slaves of a tee list; null when FFmpeg could not read the list (it then writes nothing).
export function teeSlaves(list: string): TeeSlave[] | null {
  const slaves: TeeSlave[] = [];
  let at = 0;
  while (at < list.length) {
    const item = listItem(list, at, "|");
    at = item.end + (list[item.end] === "|" ? 1 : 0);
    const slave = item.value;
    if (!slave.startsWith("[")) {
      slaves.push({ options: "", file: slave, format: "", optionFiles: [] });
      continue;
    }
    // key=value pairs separated by ":" up to "]", each value read by the same tokeniser; a
    // key given twice takes its last value.
    let p = 1;
    const options = new Map<string, string>();
    let closed = slave[p] === "]";
    while (!closed) {
      const equals = slave.indexOf("=", p);
      if (equals < 0) return null;
      const key = trimList(slave.slice(p, equals));
      const value = listItem(slave, equals + 1, ":]");
      options.set(key, value.value);
      p = value.end;
      if (p >= slave.length) return null;
      closed = slave[p] === "]";
      if (!closed) p++;
    }
    const format = outputFormat(options.get("f") ?? "", options.get("fifo_format") ?? "");
    const files = [...options].flatMap(([key, value]) => optionFiles(`-${key}`, value));
    slaves.push({ options: slave.slice(0, p + 1), file: slave.slice(p + 1), format, optionFiles: files });
  }
  return slaves;
}

// The written form of one list item that reads back as `value`.
function escapeListItem(value: string): string {
  return value.replace(/[\\'|]|^\s|\s$/gu, (c) => `\\${c}`);
}

// The files a word in an output's place writes, relative to the run's working folder; `format`
// is the format it is written by (outputFormat), if any.
export function outputFiles(word: string, format = ""): string[] {
  // FFmpeg reads "-" as "pipe:" only for the command's own outputs; a tee slave "-" is a file.
  return word === "-" ? [] : formatFiles(word, format);
}

function formatFiles(word: string, format: string): string[] {
  if (format === "null") return [];
  if (format === "tee") return teeFiles(word);
  return urlFiles(word);
}

function urlFiles(word: string): string[] {
  // A word whose scheme is not followed by ":" is a file, "crypto+x.wav" included; an empty
  // name is a file FFmpeg fails to open.
  if (!hasProtocol(word)) return [word];
  if (word.startsWith("tee:")) return teeFiles(word.slice(4));
  if (word.startsWith("file:")) return word.length > 5 ? [word.slice(5)] : [];
  const nested = nestedPrefixes.find((prefix) => word.startsWith(prefix));
  if (nested !== undefined) return word.length > nested.length ? urlFiles(word.slice(nested.length)) : [];
  return [];
}

function teeFiles(list: string): string[] {
  return (teeSlaves(list) ?? []).flatMap((slave) => [...formatFiles(slave.file, slave.format), ...slave.optionFiles]);
}

// The local files an input word names by itself, before any is opened: none for "-", a lavfi
// graph or a network protocol; the path of "file:" and "crypto:"; each piece of "concat:a|b";
// the list of "concatf:"; the file of "subfile,...,:". The native runner reads inputs by the same rule.
export function inputFiles(word: string, format = ""): string[] {
  if (word === "-" || format === "lavfi") return [];
  if (!hasProtocol(word)) return [word];
  if (word.startsWith("concat:")) return word.slice(7).split("|").flatMap((piece) => inputFiles(piece));
  if (word.startsWith("file:")) return word.length > 5 ? [word.slice(5)] : [];
  // "subfile,,start,0,end,0,,:in.ts": the options end at ",:".
  const options = word.startsWith("subfile,") ? word.indexOf(",:") : -1;
  if (options >= 0) return inputFiles(word.slice(options + 2));
  const nested = ["concatf:", "crypto:"].find((prefix) => word.startsWith(prefix));
  return nested !== undefined && word.length > nested.length ? inputFiles(word.slice(nested.length)) : [];
}

export function isAbsolutePath(path: string): boolean {
  return drivePath.test(path) || path.startsWith("\\\\") || path.startsWith("/");
}

export interface Folder {
  join(folder: string, name: string): string;
  baseName(path: string): string;
  // Whether the picked folder holds this sub-folder (written as in the command); unknown is no.
  hasFolder?(subFolder: string): boolean;
  // The words are kept as written (a run without a pick): a relative path is made whole in the
  // folder, sub-folders and ".." and all, and a whole path stays where it is.
  asWritten?: boolean;
}

// The sub-folder part of a relative path ("clips" of "clips/out.mp4"), or "".
export function subFolderOf(path: string): string {
  const cut = lastSeparator(path);
  return cut < 0 ? "" : path.slice(0, cut);
}

function isInside(path: string, folder: string): boolean {
  const root = isSeparatorIn(folder, folder[folder.length - 1]) ? folder.slice(0, -1) : folder;
  return path.startsWith(root) && isSeparatorIn(folder, path[root.length]);
}

// A relative path whose ".." climbs above where it starts.
function leavesFolder(path: string): boolean {
  let depth = 0;
  for (const part of pathParts(path)) {
    if (part === "..") depth--;
    else if (part !== "" && part !== ".") depth++;
    if (depth < 0) return true;
  }
  return false;
}

// A path of the user's under the picked folder: its name there. A relative one keeps its
// sub-folders where the picked folder has them (FFmpeg makes none), and one inside the folder
// already (a second pick) and a device (the null sink of a first pass) stay.
export function pathInFolder(path: string, folder: string, paths: Folder): string {
  if (path === "" || path.startsWith("/dev/")) return path;
  if (paths.asWritten) return isAbsolutePath(path) ? path : paths.join(folder, path);
  if (!isAbsolutePath(path)) {
    const sub = subFolderOf(path);
    const kept = sub === "" || (!leavesFolder(path) && (paths.hasFolder?.(sub) ?? false));
    return paths.join(folder, kept ? path : paths.baseName(path));
  }
  return isInside(path, folder) ? path : paths.join(folder, paths.baseName(path));
}

// The word with the folder applied to each file it names: "file:" keeps its prefix, a tee
// list each slave's options; another protocol is carried as it is, "md5:" included.
export function outputInFolder(word: string, format: string, folder: string, paths: Folder): string {
  return word === "-" ? word : formatInFolder(word, format, folder, paths);
}

function formatInFolder(word: string, format: string, folder: string, paths: Folder): string {
  if (format === "null") return word;
  if (format === "tee") return teeInFolder(word, folder, paths);
  return urlInFolder(word, folder, paths);
}

function urlInFolder(word: string, folder: string, paths: Folder): string {
  if (word.startsWith("tee:")) return `tee:${teeInFolder(word.slice(4), folder, paths)}`;
  if (word.startsWith("file:")) return `file:${pathInFolder(word.slice(5), folder, paths)}`;
  if (hasProtocol(word)) return word;
  return pathInFolder(word, folder, paths);
}

function teeInFolder(list: string, folder: string, paths: Folder): string {
  const slaves = teeSlaves(list);
  if (slaves === null) return list;
  return slaves
    .map((slave) => escapeListItem(slave.options + formatInFolder(slave.file, slave.format, folder, paths)))
    .join("|");
}

// The file an option's value names, when the option is one that writes a file.
export function optionFiles(option: string, value: string): string[] {
  const kind = fileOptions.get(option.split(":")[0]);
  if (kind === undefined) return [];
  return kind === "url" ? urlFiles(value) : value === "" ? [] : [value];
}

export function optionInFolder(option: string, value: string, folder: string, paths: Folder): string {
  const kind = fileOptions.get(option.split(":")[0]);
  if (kind === undefined) return value;
  return kind === "url" ? urlInFolder(value, folder, paths) : pathInFolder(value, folder, paths);
}

// Protocols whose rest is itself a URL, or a "|" list of them, that FFmpeg opens.
const nestedReads = ["file:", "cache:", "async:", "crypto:", "crypto+", "concatf:"];

// A word FFmpeg reads (an input, a file an option names) as the same file once the run's
// folder is no longer the picked one: a relative path written whole in the folder, inside
// the protocols that open one; another protocol, "-" and a whole path stay.
export function readInFolder(word: string, folder: string, paths: Folder): string {
  if (folder === "" || word === "" || word === "-") return word;
  if (!hasProtocol(word)) return isAbsolutePath(word) ? word : paths.join(folder, word);
  if (word.startsWith("concat:"))
    return `concat:${word
      .slice(7)
      .split("|")
      .map((part) => readInFolder(part, folder, paths))
      .join("|")}`;
  const nested = nestedReads.find((prefix) => word.startsWith(prefix));
  if (nested === undefined) return word;
  return nested + readInFolder(word.slice(nested.length), folder, paths);
}
