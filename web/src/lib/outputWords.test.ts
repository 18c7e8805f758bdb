import { spawnSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { resolve } from "node:path";
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { bashSyntax } from "@/test/bashSyntax";
import { bashWords } from "@/test/bashWords";
import { baseName, commandRefusal, commandWords, joinOutputPath, parseCommandLine, quoteArgument, rewriteCommandLine, tokenizeCommandLine } from "./commandLine";
import { optionFiles, optionInFolder, outputFiles, outputInFolder } from "./outputWords";

// The runner's test reads the same rows, so page and runner read a word one way.
interface Vectors {
  folder: string;
  // The sub-folders the picked folder holds: a relative output keeps its own only there.
  subFolders: string[];
  outputs: { word: string; format?: string; files: string[]; inFolder: string }[];
  options: { option: string; value: string; files: string[]; inFolder: string }[];
  commandOutputs: { args: string[]; outputs: string[] }[];
  nativeShellWords: { args: string[]; word: string | null }[];
}
const vectors = JSON.parse(
  readFileSync(resolve(__dirname, "../../../tests/fixtures/output_words.json"), "utf8"),
) as Vectors;
const paths = { join: joinOutputPath, baseName, hasFolder: (sub: string) => vectors.subFolders.includes(sub) };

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
      "ffmpeg -i /in/a.mp4 -hls_segment_filename /o/file%03d.ts /o/out.m3u8",
      "/o/out.m3u8",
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
      "ffmpeg -i /in/a.mp4 -pass 1 -passlogfile /o/p -f null /dev/null /o/output-7.mp4",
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
  // The runner refuses a subset (it cannot see quotes): each word it refuses, the page refuses too.
  it.each(vectors.nativeShellWords)("$args", ({ args, word }) => {
    const written = args.map((arg) => (word === null ? (arg.includes("'") ? `"${arg}"` : `'${arg}'`) : arg));
    expect(commandRefusal(["ffmpeg", ...written].join(" "))?.word ?? null).toBe(word);
  });

  // Lines of generated words: the page refuses a line as shell syntax exactly where bash, reading
  // it as one command's arguments, runs an operator, a redirection, a substitution or a comment;
  // or where bash pairs two quotes across a blank that the page reads as characters and, with
  // every quote a character to it too, bash runs its own syntax there.
  it("refuses as shell syntax exactly what bash runs as its own, one bash reading every line", () => {
    const piece = fc.constantFrom("a", "b", "=", ".", " ", "|", "&", ";", "<", ">", "2", "#", "\\", "'", '"', "$(a)", "`a`", "\u200b");
    const lines = fc
      .sample(fc.array(piece, { minLength: 1, maxLength: 8 }), 400)
      .map((pieces) => pieces.join(""))
      // A backslash at the end would join the next word on in bash.
      .filter((line) => !line.endsWith("\\"));
    // Each quote a character: one a backslash already takes keeps that one.
    const bare = lines.map((line) => line.replace(/(\\*)(['"])/gu, (_, slashes: string, quote: string) => (slashes.length % 2 === 0 ? `${slashes}\\${quote}` : slashes + quote)));
    const [verdicts, bareVerdicts, read] = [bashSyntax(lines), bashSyntax(bare), bashWords(lines)];
    const syntax = new Set(["operator", "redirection", "substitution", "comment"]);
    const seen = { syntax: 0, words: 0, unread: 0 };
    for (const [k, line] of lines.entries()) {
      seen[verdicts[k]]++;
      // Where bash reads nothing, the page reads that quote or parenthesis as a character.
      if (verdicts[k] === "unread") continue;
      const refused = commandWords(`ffmpeg ${line}`).some((word) => word.shell !== null && syntax.has(word.shell));
      const across = read[k]?.length !== tokenizeCommandLine(line).length;
      const hidden = verdicts[k] === "words" && across && bareVerdicts[k] === "syntax";
      if (!hidden) expect({ line, refused }).toEqual({ line, refused: verdicts[k] === "syntax" });
    }
    expect(Math.min(seen.syntax, seen.words, seen.unread)).toBeGreaterThan(30);
  });

  // Lines of plain words, apostrophes and inch marks (a quote after a letter), quoted runs (a
  // quote where a word or a value begins, with its partner) and filter graphs with quoted runs.
  // The page reads an apostrophe as a character and a quoted run as a shell bounds it: bash,
  // given each apostrophe word in quotes of its own, reads the words the tokeniser reads, bar
  // their quotes. The page refuses the line for a quote where the bounds differ, or where a
  // value is quoted from its "=" to the word's end (bash takes those quotes off, FFmpeg would
  // not) but for a graph's apostrophes, which FFmpeg takes off itself; and then its suggestion
  // is bash's word, read by bash and by the page alike.
  it("reads a quote as a character unless it plainly quotes, as bash does there", () => {
    const plain = fc.stringMatching(/^[ab.]{1,3}$/u);
    const apostrophe = fc.stringMatching(/^[ab=]{0,2}[ab](?:['"][ab._]{1,2}){1,2}['"]?$/u).filter((word) => !(word.includes("'") && word.includes('"')));
    const quoted = fc.stringMatching(/^(?:[ab]{0,2}=)?(?:'[ab" ]{0,3}'|"[ab' ]{0,3}")[ab.]{0,2}$/u);
    // A value quoted from its "=" to the word's end, with no blank to change its bounds.
    const valued = fc.stringMatching(/^[ab]{0,2}=(?:'[ab"]{0,3}'|"[ab']{0,3}")$/u);
    const piece = fc.oneof(
      ...[plain, apostrophe, quoted, valued].map((words) => words.map((word) => [word])),
      fc.oneof(quoted, valued).map((word) => ["-vf", word]),
    );
    const cases = fc.sample(fc.array(piece, { minLength: 1, maxLength: 4 }), 600).map((pieces) => {
      const words = pieces.flat();
      const quoteOf = (word: string) => (/^[ab]{0,2}=(?:'[^']*'|"[^"]*")$/u.test(word) ? word[word.indexOf("=") + 1] : "");
      return {
        text: words.join(" "),
        // For bash: each apostrophe word whole in quotes of the other kind.
        forBash: words.map((word) => (/^[ab=]*[ab]['"]/u.test(word) && !/=['"]/u.test(word) ? (word.includes("'") ? `"${word}"` : `'${word}'`) : word)).join(" "),
        valueQuoted: words.some((word, k) => quoteOf(word) !== "" && !(quoteOf(word) === "'" && words[k - 1] === "-vf")),
        graphQuoted: words.some((word, k) => quoteOf(word) === "'" && words[k - 1] === "-vf"),
      };
    });
    const read = bashWords(cases.map(({ forBash }) => forBash));
    const suggested: { text: string; bash: string[]; suggestion: string }[] = [];
    const seen = { refused: 0, run: 0, value: 0, graph: 0 };
    for (const [k, { text, valueQuoted, graphQuoted }] of cases.entries()) {
      const words = tokenizeCommandLine(text);
      const bash = read[k];
      expect(bash).not.toBeNull();
      const refusal = commandRefusal(`ffmpeg ${text}`);
      // Bounds, not quotes: without their quotes, the words are the same.
      const bare = (word: string) => word.replace(/['"]/gu, "");
      const differs = bash?.length !== words.length || bash.some((arg, at) => bare(arg) !== bare(words[at]));
      expect({ text, refused: refusal?.cause ?? null }).toEqual({ text, refused: differs || valueQuoted ? "quote" : null });
      if (refusal?.suggestion !== undefined) suggested.push({ text, bash: bash ?? [], suggestion: refusal.suggestion });
      seen[refusal ? "refused" : "run"]++;
      if (valueQuoted && !differs) seen.value++;
      if (graphQuoted && !refusal) seen.graph++;
    }
    const readBack = bashWords(suggested.map(({ suggestion }) => suggestion));
    for (const [k, { text, bash, suggestion }] of suggested.entries()) {
      const [word] = tokenizeCommandLine(suggestion);
      expect({ text, suggestion, bash: readBack[k], inLine: bash.includes(word), refused: commandRefusal(`ffmpeg ${suggestion}`) }).toEqual({
        text,
        suggestion,
        bash: [word],
        inLine: true,
        refused: null,
      });
    }
    expect(Math.min(seen.refused, seen.run)).toBeGreaterThan(30);
    expect(seen.value).toBeGreaterThan(100);
    expect(seen.graph).toBeGreaterThan(8);
  });

  // Lines of apostrophe and inch-mark words with a shell's syntax between them, which bash would
  // pair two of across: the page reads the marks as characters, so it refuses the line exactly
  // where bash, given each mark escaped, runs an operator, a redirection, a substitution or a comment.
  it("hides no shell syntax between two apostrophes or inch marks", () => {
    const mark = fc.constantFrom(["it's.wav", "it\\'s.wav"], ["O'Brien", "O\\'Brien"], ['6"x.mp4', '6\\"x.mp4'], ["artist=Don't", "artist=Don\\'t"]);
    const syntax = fc.constantFrom("&&", "|", ";", "2>&1", ">log", "o.wav>log", "o|c", "#c", "$(a)", "`a`", '"t=$(a)"', "'t=$(a)'", "t=Rock\\&", "o.wav", "-y");
    const lines = fc.sample(fc.array(fc.oneof(mark, syntax.map((word) => [word, word])), { minLength: 2, maxLength: 5 }), 300);
    const verdicts = bashSyntax(lines.map((words) => words.map(([, forBash]) => forBash).join(" ")));
    const seen = { refused: 0, run: 0 };
    for (const [k, words] of lines.entries()) {
      const text = words.map(([written]) => written).join(" ");
      const refused = commandRefusal(`ffmpeg ${text}`) !== null;
      expect({ text, refused }).toEqual({ text, refused: verdicts[k] === "syntax" });
      seen[refused ? "refused" : "run"]++;
    }
    expect(Math.min(seen.refused, seen.run)).toBeGreaterThan(20);
  });

  // Where a shell would read otherwise and the tokeniser's reading is what FFmpeg needs (an
  // expression's "(", a "$" or a "#" in a name, a quote FFmpeg reads itself, a no-break space),
  // the page runs the words as they are read.
  it("runs a word a shell reads otherwise where it holds no operator, redirection or substitution", () => {
    const middle = fc.stringMatching(/^[ab][ab()#$~{},*=:]{0,4}[ab]$/u).filter((word) => !word.includes("$("));
    // A value quoted from its "=" to the word's end is a shell's, but in a filter graph, whose
    // apostrophes FFmpeg takes off itself.
    const glued = fc.stringMatching(/^[ab=]{1,2}('[ab;&|:]{0,3}'|"[ab;&|:$]{0,3}")[ab]?$/u).filter((word) => !/^[^=]*=(['"])[^'"]*\1$/u.test(word));
    const graph = fc.stringMatching(/^[ab]{0,2}='[ab;&|:,]{0,3}'$/u).chain((value) => fc.constantFrom(["-vf", value], ["-filter:a", value], ["-filter_complex", value]));
    const piece = fc.oneof(middle.map((word) => [word]), glued.map((word) => [word]), graph);
    fc.assert(
      fc.property(fc.array(piece, { minLength: 1, maxLength: 4 }).map((pieces) => pieces.flat()), fc.constantFrom(" ", "\u00a0", "\u3000", "\t"), (words, gap) => {
        const text = `ffmpeg -i in.mp4 ${words.join(gap)}`;
        expect(commandRefusal(text)).toBeNull();
        expect(tokenizeCommandLine(text)).toEqual(["ffmpeg", "-i", "in.mp4", ...words]);
      }),
    );
  });

  // What the page writes into the text (a rewrite, a dropped path) bash reads as the same words.
  it("writes words that bash reads back as they are", () => {
    const unit = fc.constantFrom(..."ab .|&;<>()`#$'\"\\{},~=:\u00a0\u200b\r".split(""));
    const cases = fc
      .sample(fc.array(fc.string({ unit, minLength: 1 }), { minLength: 1, maxLength: 3 }), 400)
      .map((args) => ({ args, forms: args.map(quoteArgument) }))
      .filter(({ args, forms }) =>
        // A quote inside a word that bounds it the same is a character here and a quote to bash, by
        // design, and so is a backslash inside a plain word (a Windows path keeps its own).
        forms.every((form, k) => form !== null && (form !== args[k] || !/['"\\]/u.test(form))),
      );
    expect(cases.length).toBeGreaterThan(100);
    const read = bashWords(cases.map(({ forms }) => forms.join(" ")));
    for (const [k, { args }] of cases.entries()) expect({ args, read: read[k] }).toEqual({ args, read: args });
  });

  it("never refuses a word in the form the page writes it", () => {
    fc.assert(
      fc.property(fc.string({ unit: fc.constantFrom(..."ab .|&;<>()`#$'\"\\{},~=:\u00a0\u3000".split("")) }), (arg) => {
        const form = quoteArgument(arg);
        if (form === null) return;
        expect(commandRefusal(`ffmpeg -i in.mp4 ${form}`)).toBeNull();
        expect(tokenizeCommandLine(`ffmpeg -i in.mp4 ${form}`)[3]).toBe(arg);
      }),
    );
  });
});

// Generated words over the characters the readers treat specially: the runner's test reads the
// same file (tests/fixtures/output_words_sweep.json) and must give the same files for each.
// OMBRIX_WRITE_SWEEP=FILE writes the sweep anew to FILE, outside the tree, to be copied over
// the fixture by hand: a test run never writes into the sources.
describe("a sweep of generated words, read by page and runner alike", () => {
  const file = resolve(__dirname, "../../../tests/fixtures/output_words_sweep.json");
  const piece = fc.constantFrom(
    ..."[]=:|\\' f.-/%d".split(""),
    "tee:", "file:", "md5:", "pipe:", "[f=tee]", "[f=null]", "[f=NULL:f=wav]", "[f=fifo:fifo_format=tee]", "[segment_list=l]", "a.wav", "-",
  );
  const word = fc.array(piece, { maxLength: 8 }).map((pieces) => pieces.join(""));
  const row = fc.tuple(word, fc.constantFrom("", "tee", "null"));

  it("gives the stored files for each word", () => {
    const written = process.env.OMBRIX_WRITE_SWEEP;
    if (written) {
      const rows = fc.sample(row, { numRuns: 1500, seed: 57 }).map(([w, format]) => ({ word: w, format, files: outputFiles(w, format) }));
      writeFileSync(written, `${JSON.stringify(rows, null, 0).replaceAll("},{", "},\n{")}\n`);
    }
    const rows = JSON.parse(readFileSync(file, "utf8")) as { word: string; format: string; files: string[] }[];
    expect(rows.length).toBeGreaterThan(1000);
    for (const { word: w, format, files } of rows) expect({ w, format, files: outputFiles(w, format) }).toEqual({ w, format, files });
  });
});

describe("device formats", () => {
  it("are the devices the machine's FFmpeg lists, by what each reads and writes", () => {
    const listed = spawnSync("ffmpeg", ["-hide_banner", "-devices"], { encoding: "utf8" });
    expect(listed.status).toBe(0);
    const devices: Record<string, string> = {};
    for (const line of listed.stdout.split("\n")) {
      const row = /^ ([D ])([E ]) (\S+)/u.exec(line);
      if (row === null || row[3] === "=") continue;
      for (const name of row[3].split(",")) devices[name] = `${row[1]}${row[2]}`.trim();
    }
    const table = JSON.parse(readFileSync(resolve(__dirname, "ffmpegDevices.json"), "utf8")) as Record<string, string>;
    expect(Object.fromEntries(Object.entries(devices).sort())).toEqual(Object.fromEntries(Object.entries(table).sort()));
  });
});
