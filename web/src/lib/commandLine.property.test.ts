import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { commandRefusal, joinOutputPath, parseCommandLine, quoteArgument, rewriteCommandLine, submittedWords, tokenizeCommandLine } from "./commandLine";
import { hasProtocol, isAbsolutePath } from "./outputWords";

// Characters that the tokeniser and the quoting treat specially, plus a few ordinary ones
// and those a shell would (which must mean nothing here).
const hostile = fc.constantFrom(
  ..." \t\n\r\u00a0\u3000\"'\\`$-=:,/.aZ0é".split(""),
);
const anyText = fc.oneof(fc.string({ unit: hostile }), fc.string({ unit: "binary" }));

// Picked files, as the file dialog names them: absolute paths.
const path = fc.oneof(
  fc.string({ unit: hostile, minLength: 1 }).map((name) => `/in/${name}`),
  fc.constantFrom("C:\\in\\a b.mp4", "/media/talk", "/in/it's.mp4", '/in/say "hi".mp4', "/in/img%03d.png"),
);
// Folders come from the folder dialog or the Downloads folder: none or an absolute one.
const folder = fc.oneof(
  fc.constantFrom("", "/", "C:\\", "/home/me/out/", "D:/out", "E:\\o dir", "\\\\server\\share"),
  fc
    .tuple(fc.constantFrom("/", "C:\\", "D:/", "\\\\srv\\"), fc.string({ unit: hostile }))
    .map(([root, rest]) => root + rest),
);

// Words a command is made of: options with and without values, inputs, sinks, filters
// with a transcription destination, and arbitrary text.
const word = fc.oneof(
  fc.constantFrom(
    "-i", "-y", "-vn", "-re", "-c:v", "-c", "copy", "-f", "null", "mp4", "NUL", "-", "-t", "5", "-ss", "-2",
    "-map", "0:a", "-af", "-filter_complex", "-vf", "out.mp4", "out/", "x.MOV", '""', "''",
    "whisper=model=m.bin:destination=subs.srt", "'whisper=destination=\"a b.srt\"'", "whisper=destination=dir/",
  ),
  anyText,
);
const command = fc.array(word, { maxLength: 12 }).map((words) => ["ffmpeg", ...words].join(" "));

describe("command-line properties", () => {
  it("tokenising never throws and yields words", () => {
    fc.assert(
      fc.property(anyText, (text) => {
        const tokens = tokenizeCommandLine(text);
        expect(tokens.every((token) => typeof token === "string")).toBe(true);
      }),
    );
  });

  it("quoting then tokenising gives back any argument that has a written form", () => {
    fc.assert(
      fc.property(fc.array(anyText, { maxLength: 6 }), (args) => {
        const forms = args.map(quoteArgument);
        for (const [k, form] of forms.entries()) {
          // Only an argument that holds a single quote and either a double quote or what a shell
          // expands inside double quotes has none.
          if (form === null) expect(args[k]).toMatch(/^(?=.*')(?=.*["`$\\])/su);
        }
        const written = forms.filter((form) => form !== null);
        const kept = args.filter((_, k) => forms[k] !== null);
        expect(tokenizeCommandLine(written.join(" "))).toEqual(kept);
      }),
    );
  });

  it("rewriting an already rewritten command changes nothing, and the picks read back as its inputs", () => {
    fc.assert(
      fc.property(
        command,
        fc.array(path, { maxLength: 3 }),
        folder,
        fc.integer({ min: 0, max: 2 ** 42 }),
        fc.integer({ min: 1, max: 10 ** 9 }),
        (text, inputs, outputFolder, now, later) => {
          const first = rewriteCommandLine(text, inputs, outputFolder, now);
          const second = rewriteCommandLine(first.text, inputs, outputFolder, now + later);
          expect(second).toEqual(first);
          // Text a shell would read otherwise is given back as it is, with the reading's refusal.
          if (first.refusal) expect({ text: first.text, refusal: first.refusal }).toEqual({ text, refusal: commandRefusal(text) });
          else expect(commandRefusal(first.text)).toBeNull();
          if (!first.warning && !first.refusal) expect(parseCommandLine(first.text).inputPaths).toEqual(inputs);
        },
      ),
      { numRuns: 2000 },
    );
  });

  // The run is in the output's folder: once a folder is picked, every input is written whole
  // (or names no file), so it is the same file whatever folder the run is in.
  it("an output folder pick leaves no input relative", () => {
    fc.assert(
      fc.property(command, folder.filter((f) => f !== ""), (text, picked) => {
        const once = rewriteCommandLine(text, parseCommandLine(text).inputPaths, picked, 0);
        if (once.refusal || once.warning) return;
        for (const read of parseCommandLine(once.text).inputPaths) expect(isAbsolutePath(read) || hasProtocol(read) || read === "-").toBe(true);
      }),
      { numRuns: 2000 },
    );
  });

  // Run without a pick: the child runs in the output file's own folder, so no file word the
  // command reads or writes may be left relative. Each piece names its relative files (made
  // whole by Run) and the words that must reach FFmpeg as typed.
  const pieces: ((n: number) => { words: string[]; files: string[]; kept: string[] })[] = [
    (n) => ({ words: ["-i", `in${n}_.nut`], files: [`in${n}_.nut`], kept: [] }),
    (n) => ({ words: ["-f", "concat", "-safe", "0", "-i", `list${n}_.txt`], files: [`list${n}_.txt`], kept: [] }),
    (n) => ({ words: ["-i", `concat:a${n}_.ts|b${n}_.ts`], files: [`a${n}_.ts`, `b${n}_.ts`], kept: [] }),
    (n) => ({ words: ["-filter_complex_script", `graph${n}_.txt`], files: [`graph${n}_.txt`], kept: [] }),
    (n) => ({ words: ["-hls_segment_filename", `seg${n}_/s%03d.ts`], files: [`seg${n}_/s%03d.ts`], kept: [] }),
    (n) => ({ words: ["-passlogfile", `pass${n}_`], files: [`pass${n}_`], kept: [] }),
    (n) => ({ words: [`out${n}_.mkv`], files: [`out${n}_.mkv`], kept: [] }),
    (n) => ({ words: [`sub${n}_/o.mp4`], files: [`sub${n}_/o.mp4`], kept: [] }),
    (n) => ({ words: ["-f", "tee", `t${n}_.mkv|[f=mpegts]u${n}_.ts`], files: [`t${n}_.mkv`, `u${n}_.ts`], kept: [] }),
    (n) => ({ words: ["--", `-dash${n}_.mp4`], files: [`-dash${n}_.mp4`], kept: [] }),
    (n) => ({ words: ["-f", "lavfi", "-i", `testsrc=n${n}_`], files: [], kept: [`testsrc=n${n}_`] }),
    () => ({ words: ["-f", "mpegts", "pipe:1"], files: [], kept: ["pipe:1"] }),
    (n) => ({ words: ["-i", `/abs/x${n}_.mp4`], files: [], kept: [`/abs/x${n}_.mp4`] }),
    () => ({ words: ["-f", "null", "-"], files: [], kept: ["-"] }),
    () => ({ words: ["-c", "copy", "-y"], files: [], kept: [] }),
  ];
  it("Run leaves no relative file word in what it submits while an output folder is set", () => {
    fc.assert(
      fc.property(
        fc.array(fc.integer({ min: 0, max: pieces.length - 1 }), { minLength: 1, maxLength: 10 }),
        fc.constantFrom("/w", "/my dir/out/", "/"),
        (chosen, outputFolder) => {
          const made = chosen.map((k, n) => pieces[k](n));
          const words = made.flatMap((piece) => piece.words);
          const { args } = submittedWords(["ffmpeg", ...words].map((word) => quoteArgument(word) ?? "").join(" "), outputFolder);
          expect(args).toHaveLength(words.length);
          let rest = args.join("\n");
          for (const file of made.flatMap((piece) => piece.files)) {
            const whole = joinOutputPath(outputFolder, file);
            expect(rest).toContain(whole);
            rest = rest.replaceAll(whole, "");
          }
          for (const file of made.flatMap((piece) => piece.files)) expect(rest).not.toContain(file);
          for (const word of made.flatMap((piece) => piece.kept)) expect(args).toContain(word);
        },
      ),
      { numRuns: 1000 },
    );
  });
});
