import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import fc from "fast-check";
import { afterAll, describe, expect, it } from "vitest";
import { baseName, joinOutputPath, parseCommandLine, quoteArgument, rewriteCommandLine, shellSyntaxWord, tokenizeCommandLine } from "./commandLine";
import { optionFiles, optionInFolder, outputFiles, outputInFolder } from "./outputWords";

// The runner's test reads the same rows, so page and runner read a word one way.
interface Vectors {
  folder: string;
  outputs: { word: string; format?: string; files: string[]; inFolder: string }[];
  options: { option: string; value: string; files: string[]; inFolder: string }[];
  commandOutputs: { args: string[]; outputs: string[] }[];
  commands: { text: string; shell: string | null }[];
  nativeShellWords: { args: string[]; word: string | null }[];
}
const vectors = JSON.parse(
  readFileSync(resolve(__dirname, "../../../tests/fixtures/output_words.json"), "utf8"),
) as Vectors;
const paths = { join: joinOutputPath, baseName };

describe("output words, as FFmpeg opens them", () => {
  it.each(vectors.outputs)("$word (-f $format)", ({ word, format = "", files, inFolder }) => {
    expect(outputFiles(word, format)).toEqual(files);
    expect(outputInFolder(word, format, vectors.folder, paths)).toBe(inFolder);
    // The folder is applied once: a second pick changes nothing.
    expect(outputInFolder(inFolder, format, vectors.folder, paths)).toBe(inFolder);
  });

  it.each(vectors.options)("$option $value", ({ option, value, files, inFolder }) => {
    expect(optionFiles(option, value)).toEqual(files);
    expect(optionInFolder(option, value, vectors.folder, paths)).toBe(inFolder);
  });

  // The format a word is written by comes from the words before it ("-f fifo -fifo_format tee").
  it.each(vectors.commandOutputs)("$args", ({ args, outputs }) => {
    expect(parseCommandLine(["ffmpeg", ...args].map((arg) => quoteArgument(arg) ?? "").join(" ")).outputPaths).toEqual(outputs);
  });
});

describe("the command's outputs and the rewrite for an output folder", () => {
  it.each([
    ["ffmpeg -i in.avi -f avi -y md5:output.avi.md5", "/o", "ffmpeg -i /in/a.mp4 -f avi -y md5:output.avi.md5", "output.avi.md5"],
    ["ffmpeg -i in.avi -f avi pipe:1", "/o", "ffmpeg -i /in/a.mp4 -f avi pipe:1", ""],
    [
      'ffmpeg -i in.mkv -map 0 -f tee "[f=mpegts]tee.ts|[movflags=+faststart]tee.mp4|[select=a]tee.aac"',
      "/o",
      'ffmpeg -i /in/a.mp4 -map 0 -f tee "[f=mpegts]/o/tee.ts|[movflags=+faststart]/o/tee.mp4|[select=a]/o/tee.aac"',
      "/o/tee.ts",
    ],
    [
      "ffmpeg -i in.mp4 -hls_segment_filename 'hls/file%03d.ts' hls/out.m3u8",
      "/o",
      "ffmpeg -i /in/a.mp4 -hls_segment_filename /o/hls/file%03d.ts /o/hls/out.m3u8",
      "/o/hls/out.m3u8",
    ],
    ["ffmpeg -i in.mp4 -y file:/tmp/x.mp4", "/o", "ffmpeg -i /in/a.mp4 -y file:/o/x.mp4", "/o/x.mp4"],
    ["ffmpeg -i in.mp4 -y file:/tmp/x.mp4", "", "ffmpeg -i /in/a.mp4 -y file:/tmp/x.mp4", "/tmp/x.mp4"],
    ["ffmpeg -i in.mp4 -y -- -dash.wav", "/o", "ffmpeg -i /in/a.mp4 -y -- /o/-dash.wav", "/o/-dash.wav"],
    [
      'ffmpeg -i in.mp4 -map 0 -f fifo -fifo_format tee "[f=mp4]v.mp4|[f=null]-"',
      "/o",
      'ffmpeg -i /in/a.mp4 -map 0 -f fifo -fifo_format tee "[f=mp4]/o/v.mp4|[f=null]-"',
      "/o/v.mp4",
    ],
    ["ffmpeg -i in.mp4 -y -- -- x.wav", "/o", "ffmpeg -i /in/a.mp4 -y -- -- /o/x.wav", "/o/x.wav"],
    ['ffmpeg -i in.mp4 " lead.wav"', "/o", 'ffmpeg -i /in/a.mp4 "/o/ lead.wav"', "/o/ lead.wav"],
    // A first pass: the sink stays (a name is made up after it, as after any null sink) and
    // the pass log follows the output.
    [
      "ffmpeg -i in.mp4 -pass 1 -passlogfile logs/p -f null /dev/null",
      "/o",
      "ffmpeg -i /in/a.mp4 -pass 1 -passlogfile /o/logs/p -f null /dev/null /o/output-7.mp4",
      "/o/output-7.mp4",
    ],
  ])("%s in %j", (text, folder, rewritten, outputPath) => {
    const result = rewriteCommandLine(text, ["/in/a.mp4"], folder, 7);
    expect(result).toEqual({ text: rewritten, outputPath });
    // What the page shows is what FFmpeg writes, before and after a pick.
    if (folder !== "") expect(parseCommandLine(result.text).outputPaths[0] ?? "").toBe(outputPath);
  });

  it.each([
    ["ffmpeg -i in.mp4 -y -- -dash.wav", ["-dash.wav"]],
    ["ffmpeg -i in.avi -f avi -y md5:/tmp/h.md5 pipe:1 -", ["/tmp/h.md5"]],
    ["ffmpeg -i in.mp4 -f tee '[f=mp4]victim.mp4|[f=null]-'", ["victim.mp4"]],
    ["ffmpeg -i in.mp4 'tee:a.wav|b.wav'", ["a.wav", "b.wav"]],
    // Shell text writes nothing past the shell's syntax (and is refused at Run).
    ["ffmpeg -i in.mp4 -f wav - | lame - out.mp3", []],
    ["ffmpeg -i in.mp4 out.mp4 > log.txt 2>&1", ["out.mp4"]],
    ["sudo ffmpeg -i in.mp4 out.mp4", []],
  ])("%s writes %j", (text, outputs) => {
    expect(parseCommandLine(text).outputPaths).toEqual(outputs);
  });
});

describe("shell text", () => {
  it.each(vectors.commands)("$text", ({ text, shell }) => {
    expect(shellSyntaxWord(text)).toBe(shell);
  });

  // The runner refuses a subset (it cannot see quotes): each word it refuses, the page refuses too.
  it.each(vectors.nativeShellWords)("$args", ({ args, word }) => {
    const written = args.map((arg) => (word === null ? (arg.includes("'") ? `"${arg}"` : `'${arg}'`) : arg));
    expect(shellSyntaxWord(["ffmpeg", ...written].join(" "))).toBe(word);
  });

  // Words over the shell's metacharacters, each plain or quoted whole: what the page lets run is
  // what bash would give FFmpeg, and what it refuses bash reads otherwise.
  const folder = mkdtempSync(join(tmpdir(), "shell-words-"));
  afterAll(() => rmSync(folder, { recursive: true, force: true }));
  // Expansions ("$a", "~/", "{a,b}"), a backslash before a blank and a no-break space (a
  // character to a shell) too. A backslash inside a word is a character here and an escape to
  // a shell, by design (a Windows path keeps its own).
  const plain = fc.stringMatching(/^(?:[ab.=:/-]|[|&;<>()`#\u00a0]|\$\(|\$a|\$\{a\}|~\/|\{a,b\}){1,4}\\?$/u);
  const quoted = fc
    .tuple(fc.constantFrom("'", '"'), fc.stringMatching(/^[ab |&;<>()#=$\\{},~\u00a0]{0,4}$/u))
    .map(([q, body]) => `${q}${body}${q}`);
  // A backslash that ends the text is kept by a shell and refused here all the same.
  const text = fc
    .array(fc.oneof(plain, quoted), { minLength: 1, maxLength: 4 })
    .map((words) => words.join(" "))
    .filter((line) => !line.endsWith("\\"));

  it("refuses exactly the texts bash reads otherwise", () => {
    fc.assert(
      fc.property(text, (line) => {
        const words = tokenizeCommandLine(line);
        const bash = spawnSync("/bin/bash", ["--norc", "-c", `printf '%s\\0' ${line}`], {
          cwd: folder,
          env: { PATH: "" },
          encoding: "utf8",
          timeout: 5000,
        });
        const argv = bash.status === 0 ? bash.stdout.split("\0").slice(0, -1) : null;
        const same = argv !== null && argv.length === words.length && argv.every((arg, k) => arg === words[k]);
        expect({ line, refused: shellSyntaxWord(`ffmpeg ${line}`) !== null }).toEqual({ line, refused: !same });
      }),
      { numRuns: 300 },
    );
  });

  // What the page writes into the text (a rewrite, a dropped path) bash reads as the same words.
  it("writes words that bash reads back as they are", () => {
    fc.assert(
      fc.property(fc.array(fc.string({ unit: fc.constantFrom(..."ab .|&;<>()`#$'\"\\{},~=:\u00a0".split("")), minLength: 1 }), { minLength: 1, maxLength: 3 }), (args) => {
        const forms = args.map(quoteArgument);
        if (forms.some((form) => form === null)) return;
        // A quote inside an unquoted word is a character here and a quote to bash, by design; and
        // with no escapes a word holding "$" or "`" and a single quote has no form a shell keeps.
        if (forms.some((form, k) => form === args[k] && /['"]/u.test(form ?? ""))) return;
        if (args.some((arg) => /[`$]/u.test(arg) && arg.includes("'"))) return;
        // A backslash inside a plain word is a character here, by design.
        if (forms.some((form, k) => form === args[k] && form.includes("\\"))) return;
        const bash = spawnSync("/bin/bash", ["--norc", "-c", `printf '%s\\0' ${forms.join(" ")}`], {
          cwd: folder,
          env: { PATH: "" },
          encoding: "utf8",
          timeout: 5000,
        });
        expect(bash.stdout.split("\0").slice(0, -1)).toEqual(args);
      }),
      { numRuns: 200 },
    );
  });

  it("never refuses a word in the form the page writes it", () => {
    fc.assert(
      fc.property(fc.string({ unit: fc.constantFrom(..."ab .|&;<>()`#$'\"\\{},~=:\u00a0".split("")) }), (arg) => {
        const form = quoteArgument(arg);
        if (form === null) return;
        expect(shellSyntaxWord(`ffmpeg -i in.mp4 ${form}`)).toBeNull();
      }),
    );
  });
});

// Generated words over the characters the readers treat specially: the runner's test reads the
// same file (tests/fixtures/output_words_sweep.json) and must give the same files for each.
// OMBRIX_WRITE_SWEEP=1 writes it anew.
describe("a sweep of generated words, read by page and runner alike", () => {
  const file = resolve(__dirname, "../../../tests/fixtures/output_words_sweep.json");
  const piece = fc.constantFrom(
    ..."[]=:|\\' f.-/%d".split(""),
    "tee:", "file:", "md5:", "pipe:", "[f=tee]", "[f=null]", "[f=NULL:f=wav]", "[f=fifo:fifo_format=tee]", "[segment_list=l]", "a.wav", "-",
  );
  const word = fc.array(piece, { maxLength: 8 }).map((pieces) => pieces.join(""));
  const row = fc.tuple(word, fc.constantFrom("", "tee", "null"));

  it("gives the stored files for each word", () => {
    if (process.env.OMBRIX_WRITE_SWEEP === "1") {
      const rows = fc.sample(row, { numRuns: 1500, seed: 57 }).map(([w, format]) => ({ word: w, format, files: outputFiles(w, format) }));
      writeFileSync(file, `${JSON.stringify(rows, null, 0).replaceAll("},{", "},\n{")}\n`);
    }
    const rows = JSON.parse(readFileSync(file, "utf8")) as { word: string; format: string; files: string[] }[];
    expect(rows.length).toBeGreaterThan(1000);
    for (const { word: w, format, files } of rows) expect({ w, format, files: outputFiles(w, format) }).toEqual({ w, format, files });
  });
});
