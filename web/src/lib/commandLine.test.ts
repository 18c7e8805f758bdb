import { describe, expect, it } from "vitest";
import {
  baseName,
  escapeFilterPath,
  extractWhisperDestination,
  joinOutputPath,
  parseCommandLine,
  pickOutputExtension,
  quoteArgument,
  replaceWhisperDestination,
  rewriteCommandLine,
  takesValue,
  tokenizeCommandLine,
  unescapeFilterPath,
} from "./commandLine";

const T = 1700000000123;
const LATER = T + 60_000;

describe("tokenizeCommandLine", () => {
  it.each([
    ["empty", "", []],
    ["blanks only", " \t\n\r ", []],
    ["other spaces are characters, as in a shell", "a\u00a0b\u3000c d", ["a\u00a0b\u3000c", "d"]],
    ["plain words", "ffmpeg  -i\ta.mp4\nout.mp3", ["ffmpeg", "-i", "a.mp4", "out.mp3"]],
    ["double-quoted run with blanks", 'ffmpeg -i "my clip.mp4"', ["ffmpeg", "-i", "my clip.mp4"]],
    ["single-quoted run", "x 'a \"b\" c'", ["x", 'a "b" c']],
    ["empty quotes", 'x "" y', ["x", "", "y"]],
    ["quoted run glued to text", '"abc"def', ["abc", "def"]],
    ["quote inside a plain word", 'title="a b"', ['title="a', 'b"']],
    ["unclosed quote is plain", 'x "abc', ["x", '"abc']],
    ["backslash is ordinary", 'a\\" b"', ['a\\"', 'b"']],
    ["line break inside quotes", '"a\nb"', ["a\nb"]],
    // A command pasted from a manual, one option per line.
    ["continued lines", "ffmpeg -i in.mp4 \\\n-c:v libx264 \\\r\n  out.mp4", ["ffmpeg", "-i", "in.mp4", "-c:v", "libx264", "out.mp4"]],
    ["continuation glued to a word", "a\\\nb", ["a", "b"]],
    ["backslash before a blank, then a break", "a \\ \nb", ["a", "\\", "b"]],
    ["backslash at the very end", "a \\", ["a", "\\"]],
    ["backslash inside quotes before a break", '"a\\\nb"', ["a\\\nb"]],
  ])("%s", (_name, text, tokens) => {
    expect(tokenizeCommandLine(text)).toEqual(tokens);
  });
});

describe("quoting", () => {
  it.each([
    ["plain", "a.mp4", "a.mp4"],
    ["blank", "my clip.mp4", '"my clip.mp4"'],
    ["empty", "", '""'],
    ["line break", "a\nb", '"a\nb"'],
    ["double quote inside a word stays plain", 'title="x"', 'title="x"'],
    ["leading quote", '"x', "'\"x'"],
    ["blank and double quote", 'say "hi" now', "'say \"hi\" now'"],
  ])("%s", (_name, arg, written) => {
    expect(quoteArgument(arg)).toBe(written);
    expect(tokenizeCommandLine(written)).toEqual([arg]);
  });

  it.each([['a "b" \'c\''], ["\"it's\""]])("%s has no written form", (arg) => {
    expect(quoteArgument(arg)).toBeNull();
  });

  it.each([
    ["-i", true],
    ["-vn", false],
    ["-hide_banner", false],
    // Read off Debian's FFmpeg: boolean options, their "no" forms, the listings.
    ["-benchmark", false],
    ["-nostats", false],
    ["-noautorotate", false],
    ["-xerror", false],
    ["-version", false],
    ["-encoders", false],
    ["-copyinkf:v", false],
    // These read a value there: -autorotate 0, -sources device, -h topic.
    ["-autorotate", true],
    ["-sources", true],
    ["-h", true],
    ["-c:v", true],
    ["-", false],
    ["-2", true],
    ["out.mp4", false],
  ])("takesValue(%s) is %s", (token, expected) => {
    expect(takesValue(token)).toBe(expected);
  });
});

describe("parseCommandLine", () => {
  it.each([
    ["empty", "  ", { command: "", inputPaths: [], outputPaths: [] }],
    [
      "default command",
      "ffmpeg -i input.mp4 -vn -c:a libmp3lame -q:a 2 output.mp3",
      { command: "ffmpeg", inputPaths: ["input.mp4"], outputPaths: ["output.mp3"] },
    ],
    [
      "value that looks like an option",
      "ffmpeg -itsoffset -2 -i a.mp4 b.mp4",
      { command: "ffmpeg", inputPaths: ["a.mp4"], outputPaths: ["b.mp4"] },
    ],
    [
      "null sink and lone dash are no outputs",
      "ffmpeg -i a.mp4 -f null NUL -f mp4 -",
      { command: "ffmpeg", inputPaths: ["a.mp4"], outputPaths: [] },
    ],
    [
      "final -i and empty input",
      'ffmpeg -i "" -i',
      { command: "ffmpeg", inputPaths: [], outputPaths: [""] },
    ],
    [
      "whisper destination first",
      "ffmpeg -i a.wav -af whisper=model=m.bin:destination=subs.srt out.wav",
      { command: "ffmpeg", inputPaths: ["a.wav"], outputPaths: ["subs.srt", "out.wav"] },
    ],
    [
      "-re takes no value, so the input after it is kept",
      "ffmpeg -re -i live.mp4 -c copy out.mp4",
      { command: "ffmpeg", inputPaths: ["live.mp4"], outputPaths: ["out.mp4"] },
    ],
    [
      "a format written before an input is the input's",
      "ffmpeg -f null -i a.mp4 out.mp4",
      { command: "ffmpeg", inputPaths: ["a.mp4"], outputPaths: ["out.mp4"] },
    ],
    [
      "a boolean option before the input",
      "ffmpeg -benchmark -i in.mp4 -c:v libx264 out.mp4",
      { command: "ffmpeg", inputPaths: ["in.mp4"], outputPaths: ["out.mp4"] },
    ],
    [
      "loudness measured to the null muxer",
      "ffmpeg -nostats -i in.mp3 -filter_complex ebur128 -f null -",
      { command: "ffmpeg", inputPaths: ["in.mp3"], outputPaths: [] },
    ],
    [
      "the null device is no file to place",
      "ffmpeg -y -i in.mp4 -pass 1 -an -f rawvideo /dev/null",
      { command: "ffmpeg", inputPaths: ["in.mp4"], outputPaths: [] },
    ],
    [
      "continued lines",
      "ffmpeg -i in.mp4 \\\n  -c:v libx264 \\\n  out.mp4",
      { command: "ffmpeg", inputPaths: ["in.mp4"], outputPaths: ["out.mp4"] },
    ],
    [
      "video filters are not searched",
      "ffmpeg -i a.mp4 -vf whisper=destination=x.srt out.mp4",
      { command: "ffmpeg", inputPaths: ["a.mp4"], outputPaths: ["out.mp4"] },
    ],
  ])("%s", (_name, text, parsed) => {
    expect(parseCommandLine(text)).toMatchObject(parsed);
  });
});

describe("whisper destinations", () => {
  it.each([
    ["bare", "whisper=model=m:destination=out.srt:format=srt", "out.srt"],
    ["single-quoted", "whisper=model=m:destination='C\\:/a b/x.srt'", "C\\:/a b/x.srt"],
    ["double-quoted", 'whisper=destination="x y.srt",anull', "x y.srt"],
    ["empty quotes", "whisper=destination='':format=srt", ""],
    ["not on the same line", "whisper=model=m\ndestination=x.srt", ""],
    ["no whisper", "volume=2,destination=x.srt", ""],
  ])("extract %s", (_name, value, destination) => {
    expect(extractWhisperDestination(value)).toBe(destination);
  });

  it.each([
    ["bare", "whisper=model=m:destination=out.srt:format=srt", "C:\\o\\s.srt", "whisper=model=m:destination='C\\:/o/s.srt':format=srt"],
    ["quoted, only the first", "whisper=destination=\"a\",whisper=destination=b", "/o/x", "whisper=destination='/o/x',whisper=destination=b"],
    ["word boundary", "xwhisper=destination=a", "/o/x", "xwhisper=destination=a"],
    ["path inserted literally", "whisper=destination=a", "/o/$&$1", "whisper=destination='/o/$&$1'"],
  ])("replace %s", (_name, value, path, replaced) => {
    expect(replaceWhisperDestination(value, path)).toBe(replaced);
  });

  it("escapes only backslashes and the drive colon, and undoes only the drive escape", () => {
    expect(escapeFilterPath("c:\\a:b\\it's,x")).toBe("c\\:/a:b/it's,x");
    expect(unescapeFilterPath("c\\:/a:b/x")).toBe("c:/a:b/x");
    expect(unescapeFilterPath("/home/a\\:/x")).toBe("/home/a\\:/x");
  });
});

describe("path pieces", () => {
  it.each([
    ["C:\\Users\\me\\Downloads", "a.mp3", "C:\\Users\\me\\Downloads\\a.mp3"],
    ["D:/out", "a.mp3", "D:/out\\a.mp3"],
    ["/home/me/out/", "a.mp3", "/home/me/out/a.mp3"],
    ["\\\\server\\share", "a.mp3", "\\\\server\\share\\a.mp3"],
    ["C:\\", "a.mp3", "C:/a.mp3"],
    ["/", "a.mp3", "/a.mp3"],
    ["", "a.mp3", "a.mp3"],
    ["out", "a.mp3", "out/a.mp3"],
  ])("joinOutputPath(%s, %s)", (folder, name, joined) => {
    expect(joinOutputPath(folder, name)).toBe(joined);
  });

  it("baseName and pickOutputExtension", () => {
    expect(baseName("C:\\a/b\\c.mp4")).toBe("c.mp4");
    expect(baseName("out/")).toBe("");
    expect(baseName("plain")).toBe("plain");
    expect(pickOutputExtension("x.MKV", "in.mov")).toBe("MKV");
    expect(pickOutputExtension("out/", "C:\\in\\talk.MOV")).toBe("MOV");
    expect(pickOutputExtension(undefined, "C:\\in.dir\\talk")).toBe("mp4");
    expect(pickOutputExtension("x.mp4.", undefined)).toBe("mp4");
  });
});

describe("rewriteCommandLine", () => {
  // Every row is also rewritten a second time with a later clock: the text must not move.
  it.each([
    {
      name: "default command into a Windows folder",
      text: "ffmpeg -i input.mp4 -vn -c:a libmp3lame -q:a 2 output.mp3",
      inputs: ["C:\\Videos\\clip.mov"],
      folder: "C:\\Users\\me\\Downloads",
      expected: "ffmpeg -i C:\\Videos\\clip.mov -vn -c:a libmp3lame -q:a 2 C:\\Users\\me\\Downloads\\output.mp3",
      outputPath: "C:\\Users\\me\\Downloads\\output.mp3",
    },
    {
      name: "no output: a generated one keeps the input's extension case",
      text: "ffmpeg -i a.mp4 -c copy",
      inputs: ["C:\\in\\talk.MOV"],
      folder: "D:/out",
      expected: `ffmpeg -i C:\\in\\talk.MOV -c copy D:/out\\output-${T}.MOV`,
      outputPath: `D:/out\\output-${T}.MOV`,
    },
    {
      name: "input without extension gives mp4",
      text: "ffmpeg -i a.mp4 -c copy",
      inputs: ["/media/talk"],
      folder: "/home/me/out/",
      expected: `ffmpeg -i /media/talk -c copy /home/me/out/output-${T}.mp4`,
      outputPath: `/home/me/out/output-${T}.mp4`,
    },
    {
      name: "two outputs, one written as a folder",
      text: "ffmpeg -i a.mp4 -map 0:v out1.mp4 -map 0:a out/",
      inputs: ["C:\\in\\x.mp4"],
      folder: "E:\\o",
      expected: `ffmpeg -i C:\\in\\x.mp4 -map 0:v E:\\o\\out1.mp4 -map 0:a E:\\o\\output-${T}-2.mp4`,
      outputPath: "E:\\o\\out1.mp4",
    },
    {
      name: "null sink gets a real output appended",
      text: "ffmpeg -i a.mp4 -f null NUL",
      inputs: ["C:\\x.mp4"],
      folder: "C:\\o",
      expected: `ffmpeg -i C:\\x.mp4 -f null NUL C:\\o\\output-${T}.mp4`,
      outputPath: `C:\\o\\output-${T}.mp4`,
    },
    {
      name: "a boolean option keeps its input an input",
      text: "ffmpeg -benchmark -i in.mp4 -c:v libx264 out.mp4",
      inputs: ["/in/clip.mov"],
      folder: "/o",
      expected: "ffmpeg -benchmark -i /in/clip.mov -c:v libx264 /o/out.mp4",
      outputPath: "/o/out.mp4",
    },
    {
      name: "the null device of a first pass stays, like a lone dash",
      text: "ffmpeg -y -i in.mp4 -pass 1 -an -f rawvideo /dev/null",
      inputs: ["/in/a.mp4"],
      folder: "/o",
      expected: `ffmpeg -y -i /in/a.mp4 -pass 1 -an -f rawvideo /dev/null /o/output-${T}.mp4`,
      outputPath: `/o/output-${T}.mp4`,
    },
    {
      name: "a continued command is one command",
      text: "ffmpeg -i in.mp4 \\\n  -c:v libx264 \\\n  out.mp4",
      inputs: ["/in/a.mp4"],
      folder: "/o",
      expected: "ffmpeg -i /in/a.mp4 -c:v libx264 /o/out.mp4",
      outputPath: "/o/out.mp4",
    },
    {
      name: "blanks in paths; a seek stays an input option",
      text: 'ffmpeg -ss 5 -i a.mp4 -t 10 "my clip.mp4"',
      inputs: ["C:\\in\\a b.mp4"],
      folder: "C:\\Out Dir",
      expected: 'ffmpeg -ss 5 -i "C:\\in\\a b.mp4" -t 10 "C:\\Out Dir\\my clip.mp4"',
      outputPath: "C:\\Out Dir\\my clip.mp4",
    },
    {
      name: "whisper destination moves into the folder, sink stays",
      text: 'ffmpeg -i a.wav -af "whisper=model=ggml.bin:destination=subs.srt:format=srt" -f null -',
      inputs: ["C:\\in\\talk.wav"],
      folder: "C:\\Users\\me\\Downloads",
      expected:
        "ffmpeg -i C:\\in\\talk.wav -af whisper=model=ggml.bin:destination='C\\:/Users/me/Downloads/subs.srt':format=srt -f null -",
      outputPath: "C:\\Users\\me\\Downloads\\subs.srt",
    },
    {
      name: "whisper destination naming a folder; positional outputs stay as written",
      text: "ffmpeg -i a.wav -af whisper=destination=subs/ out.wav",
      inputs: ["/in/a.wav"],
      folder: "/o",
      expected: `ffmpeg -i /in/a.wav -af whisper=destination='/o/output-${T}.txt' out.wav`,
      outputPath: `/o/output-${T}.txt`,
    },
    {
      name: "concat demuxer options stay before their input",
      text: "ffmpeg -f concat -safe 0 -i list.txt -c copy joined.mp4",
      inputs: ["/in/list.txt"],
      folder: "/o",
      expected: "ffmpeg -f concat -safe 0 -i /in/list.txt -c copy /o/joined.mp4",
      outputPath: "/o/joined.mp4",
    },
    {
      name: "image sequence frame rate stays before its input; extra picks follow the last input",
      text: "ffmpeg -framerate 30 -i img%03d.png -c:v libx264 clip.mp4",
      inputs: ["/in/img%03d.png", "/in/music.mp3"],
      folder: "/o",
      expected: "ffmpeg -framerate 30 -i /in/img%03d.png -i /in/music.mp3 -c:v libx264 /o/clip.mp4",
      outputPath: "/o/clip.mp4",
    },
    {
      name: "fewer picks than inputs: the rest go with their options",
      text: "ffmpeg -ss 10 -i in.mp4 -ss 3 -i b.mp4 -map 0 out.mp4",
      inputs: ["/in/x.mp4"],
      folder: "/o",
      expected: "ffmpeg -ss 10 -i /in/x.mp4 -map 0 /o/out.mp4",
      outputPath: "/o/out.mp4",
    },
    {
      name: "inputs picked for a command without any lead",
      text: "ffmpeg -t 5 out.mp4",
      inputs: ["/in/a.mp4", "/in/b.mp4"],
      folder: "",
      expected: "ffmpeg -i /in/a.mp4 -i /in/b.mp4 -t 5 out.mp4",
      outputPath: "out.mp4",
    },
    {
      name: "no folder and no output appends nothing",
      text: "ffmpeg -i a.mp4 -c copy",
      inputs: ["/in/a.mp4"],
      folder: "",
      expected: "ffmpeg -i /in/a.mp4 -c copy",
      outputPath: "",
    },
    {
      name: "folder picked with no inputs: no -i appears",
      text: "ffmpeg -f lavfi -t 1 -c:v libx264",
      inputs: [],
      folder: "/o",
      expected: `ffmpeg -f lavfi -t 1 -c:v libx264 /o/output-${T}.mp4`,
      outputPath: `/o/output-${T}.mp4`,
    },
    {
      name: "quoted program path, empty argument and double quotes round-trip",
      text: "\"/opt/my ffmpeg/ffmpeg\" -i a.mp4 -metadata 'title=say \"hi\"' -metadata comment= -metadata \"\" out.mp4",
      inputs: ["/in/a.mp4"],
      folder: "/o",
      expected: "\"/opt/my ffmpeg/ffmpeg\" -i /in/a.mp4 -metadata 'title=say \"hi\"' -metadata comment= -metadata \"\" /o/out.mp4",
      outputPath: "/o/out.mp4",
    },
    {
      name: "a final option that takes a value gets no output as its value",
      text: "ffmpeg -i a.mp4 -c:v",
      inputs: ["/in/b.mp4"],
      folder: "/out",
      expected: "ffmpeg -i /in/b.mp4 -c:v",
      outputPath: "",
    },
    {
      name: "a final null format gets no output as its sink",
      text: "ffmpeg -i a.mp4 -f null",
      inputs: ["/in/b.mp4"],
      folder: "/out",
      expected: "ffmpeg -i /in/b.mp4 -f null",
      outputPath: "",
    },
    {
      name: "a transcription filter dropped with its input takes its destination along",
      text: "ffmpeg -af whisper=destination=subs.srt -i a.wav out.wav",
      inputs: [],
      folder: "/o",
      expected: "ffmpeg /o/out.wav",
      outputPath: "/o/out.wav",
    },
    {
      name: "a null format dropped with its input",
      text: "ffmpeg -ss 1 -i a.mp4 -f null -i b.mp4 NUL",
      inputs: ["/in/a.mp4"],
      folder: "/o",
      expected: "ffmpeg -ss 1 -i /in/a.mp4 /o/NUL",
      outputPath: "/o/NUL",
    },
    {
      name: "final value-taking option and final -i",
      text: "ffmpeg -i a.mp4 out.mp4 -t",
      inputs: ["/in/a.mp4"],
      folder: "/o",
      expected: "ffmpeg -i /in/a.mp4 /o/out.mp4 -t",
      outputPath: "/o/out.mp4",
    },
  ])("$name", ({ text, inputs, folder, expected, outputPath }) => {
    const first = rewriteCommandLine(text, inputs, folder, T);
    expect(first).toEqual({ text: expected, outputPath });

    const parsed = parseCommandLine(first.text);
    expect(parsed.inputPaths).toEqual(inputs);
    // A transcript destination reads back in its filter-escaped form.
    if (outputPath) expect([outputPath, escapeFilterPath(outputPath)]).toContain(parsed.outputPaths[0]);

    expect(rewriteCommandLine(first.text, inputs, folder, LATER)).toEqual(first);
  });

  it("reads back every carried word exactly", () => {
    const text = "\"/opt/my ffmpeg/ffmpeg\" -i a.mp4 -vf 'drawtext=text=\"a b\"' -metadata \"\" out.mp4";
    const { text: rewritten } = rewriteCommandLine(text, ["/in/it's here.mp4"], "/o", T);
    expect(tokenizeCommandLine(rewritten)).toEqual([
      "/opt/my ffmpeg/ffmpeg",
      "-i",
      "/in/it's here.mp4",
      "-vf",
      'drawtext=text="a b"',
      "-metadata",
      "",
      "/o/out.mp4",
    ]);
  });

  it.each([
    ["a picked path", "ffmpeg -i a.mp4 out.mp4", ['/in/it\'s "x" now.mp4'], "/o", "out.mp4"],
    ["a transcript destination with a single quote", "ffmpeg -i a.wav -af whisper=destination=s.srt -f null -", ["/in/a.wav"], "/o/Bob's", "s.srt"],
  ])("leaves the text alone, with a warning, when %s has no written form", (_name, text, inputs, folder, outputPath) => {
    expect(rewriteCommandLine(text, inputs, folder, T)).toEqual({ text, outputPath, warning: "unquotable" });
  });

  it.each([
    ["empty", "", ""],
    ["blanks", "  \n", "  \n"],
  ])("%s text rewrites to itself", (_name, text, expected) => {
    expect(rewriteCommandLine(text, ["/a.mp4"], "/o", T)).toEqual({ text: expected, outputPath: "" });
  });
});
