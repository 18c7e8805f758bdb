import { describe, expect, it } from "vitest";
import {
  baseName,
  commandRefusal,
  escapeFilterPath,
  extractWhisperDestination,
  joinOutputPath,
  parseCommandLine,
  pickOutputExtension,
  quoteArgument,
  replaceWhisperDestination,
  rewriteCommandLine,
  submittedWords,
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
    // Every White_Space character separates words: a command pasted from a web page.
    ["every Unicode space separates", "a\u00a0b\u3000c\u2009d\u2028e\u0085f\u200bg", ["a", "b", "c", "d", "e", "f\u200bg"]],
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
    // A shell deletes the pair and the word goes on.
    ["continuation inside a word", "-x264-params a=1:\\\nb=2", ["-x264-params", "a=1:b=2"]],
    ["continuation inside double quotes", '"a\\\nb" x', ["ab", "x"]],
    ["continuation inside single quotes is kept", "'a\\\nb'", ["a\\\nb"]],
    ["backslash before a blank, then a break", "a \\ \nb", ["a", "\\", "b"]],
    ["backslash at the very end", "a \\", ["a", "\\"]],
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
    // Plain, a shell would take a value's quotes off.
    ["quoted value inside a word", 'title="x"', "'title=\"x\"'"],
    ["leading quote", '"x', "'\"x'"],
    ["blank and double quote", 'say "hi" now', "'say \"hi\" now'"],
  ])("%s", (_name, arg, written) => {
    expect(quoteArgument(arg)).toBe(written);
    expect(tokenizeCommandLine(written)).toEqual([arg]);
  });

  // A shell reads \' as an escaped quote, so the last backslash joins the next word on.
  it.each([['a "b" \'c\''], ["\"it's\""], ["/in/\\'\\"]])("%s has no written form", (arg) => {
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
    // In a whole path here "\\" is a character of a name.
    ["/home/a\\b", "a.mp3", "/home/a\\b/a.mp3"],
    ["/home/dir\\", "a.mp3", "/home/dir\\/a.mp3"],
  ])("joinOutputPath(%s, %s)", (folder, name, joined) => {
    expect(joinOutputPath(folder, name)).toBe(joined);
  });

  it("baseName and pickOutputExtension", () => {
    expect(baseName("C:\\a/b\\c.mp4")).toBe("c.mp4");
    expect(baseName("out/")).toBe("");
    expect(baseName("plain")).toBe("plain");
    expect(baseName("/home/a\\b.mp4")).toBe("a\\b.mp4");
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
    {
      name: "a whole path's name that is a separator in a drive folder",
      text: "ffmpeg -i a.mp4 /\\",
      inputs: ["/in/a.mp4"],
      folder: "D:/",
      expected: `ffmpeg -i /in/a.mp4 D:/output-${T}.mp4`,
      outputPath: `D:/output-${T}.mp4`,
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
    ["a picked path ending in a backslash after an escaped quote", "ffmpeg", ["/in/\\'\\"], "/home/me/out/", ""],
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

describe("what a shell would read otherwise", () => {
  // Refused: nothing starts, and a pick gives the text back as it is.
  it.each([
    ["ffmpeg -i in.mp4 -f wav - | lame - out.mp3", "operator", "|"],
    ["ffmpeg -i a.mp4 b.mp4 || true", "operator", "||"],
    ["ffmpeg -i a.mp4 b.mp4 &", "operator", "&"],
    ["ffmpeg -i in.mp4 backup.mp4 && rm in.mp4", "operator", "&&"],
    ["ffmpeg -i a.mp4 b.mp4 ; echo done", "operator", ";"],
    ["ffmpeg -i a.mp4 b.mp4; echo done", "operator", "b.mp4;"],
    ["ffmpeg -i a.mp4 b.mp4 |& tee log", "operator", "|&"],
    ["ffmpeg -y -i in.mp4 -c copy out.mkv > log.txt", "redirection", ">"],
    ["ffmpeg -i a.mp4 out.mp4 >> log", "redirection", ">>"],
    ["ffmpeg -i a.mp4 out.mp4 < /dev/null", "redirection", "<"],
    ["ffmpeg -i a.mp4 out.mp4 2> err.txt", "redirection", "2>"],
    ["ffmpeg -i a.mp4 out.mp4 2>&1", "redirection", "2>&1"],
    ["ffmpeg -i a.mp4 out.mp4 &> all.log", "redirection", "&>"],
    ["ffmpeg -i a.mp4 out.mp4 >log.txt", "redirection", ">log.txt"],
    ["ffmpeg -i a.mp4 out.mp4 2>err.txt", "redirection", "2>err.txt"],
    ["ffmpeg -i a.mp4 out.mp4 &>all.log", "redirection", "&>all.log"],
    ["ffmpeg -i a.mp4 out.mp4 <in.txt", "redirection", "<in.txt"],
    ["ffmpeg -i $(ls *.mp4) b.mp4", "substitution", "$(ls"],
    ["ffmpeg -i `ls` b.mp4", "substitution", "`ls`"],
    ['ffmpeg -i a.mp4 -metadata title="$(date)" o.mp4', "substitution", 'title="$(date)"'],
    ["FFREPORT=file=r.log ffmpeg -i a.mp4 b.mp4", "assignment", "FFREPORT=file=r.log"],
    // A wrapper is told by the program word coming later, whatever the wrapper is.
    ["sudo ffmpeg -i a.mp4 b.mp4", "wrapper", "sudo"],
    ["time ffmpeg -i a.mp4 b.mp4", "wrapper", "time"],
    ["nice -n 10 ffmpeg -i a.mp4 b.mp4", "wrapper", "nice"],
    ["env AV_LOG_FORCE_COLOR=1 ffmpeg -i a.mp4 b.mp4", "wrapper", "env"],
    ["nohup ffmpeg -i a.mp4 b.mp4", "wrapper", "nohup"],
    ["timeout 5 /usr/bin/FFmpeg -i a.mp4 b.mp4", "wrapper", "timeout"],
    ["start C:\\tools\\ffmpeg.exe -i a.mp4 b.mp4", "wrapper", "start"],
    ["/usr/bin/env ffmpeg -i a.mp4 b.mp4", "wrapper", "/usr/bin/env"],
    // The program word as a shell reads it: its escapes and quotes taken off.
    ["nice ff\\mpeg -i a.mp4 b.mp4", "wrapper", "nice"],
    ['nice "ff"mpeg -i a.mp4 b.mp4', "wrapper", "nice"],
    // A character nothing draws (Unicode's Default_Ignorable_Code_Point) hides no operator,
    // redirection or program word: a shell reads it as a letter beside them.
    ["ffmpeg -i a.mp4 b.mp4 \u200b>log.txt", "redirection", "\u200b>log.txt"],
    ["ffmpeg -i a.mp4 b.mp4 \u2060&&\u2060 rm b.mp4", "operator", "\u2060&&\u2060"],
    ["ffmpeg -i a.mp4 b.mp4 \ufeff|", "operator", "\ufeff|"],
    ["ffmpeg -i a.mp4 b.mp4 \u202e2>&1", "redirection", "\u202e2>&1"],
    ["ffmpeg -i \u200b$(ls) b.mp4", "substitution", "\u200b$(ls)"],
    ["nice ffmpeg\u200b -i a.mp4 b.mp4", "wrapper", "nice"],
    ["\u200bFFREPORT=1 ffmpeg -i a.mp4 b.mp4", "wrapper", "\u200bFFREPORT=1"],
    // A redirection to a descriptor a shell names: "{fd}>x".
    ["ffmpeg -i a.mp4 out.mp4 {log}>log.txt", "redirection", "{log}>log.txt"],
    ["ffmpeg -i a.mp4 out.mp4 3>&1 >&2 2>&- <&0 <>x 10>x <<<hi >|x &>>x", "redirection", "3>&1"],
    ["ffmpeg -i <(cat a.mp4) out.mp4", "redirection", "<(cat"],
    // Glued to a file name, a shell reads them all the same.
    ["ffmpeg -i a.wav out.wav>log.txt", "redirection", "out.wav>log.txt"],
    ["ffmpeg -i a.wav out.wav|cat", "operator", "out.wav|cat"],
    ["ffmpeg -i in.mp4 {a}.mp4 x>y.mp4", "redirection", "x>y.mp4"],
    ["ffmpeg -i http://h/x?a=1&b=2 o.mp4", "operator", "http://h/x?a=1&b=2"],
    ["ffmpeg -i in.mp4 -f tee [f=mpegts]a.ts|[f=mp4]b.mp4", "operator", "[f=mpegts]a.ts|[f=mp4]b.mp4"],
    ["ffmpeg -i in.mp4 -filter_complex [0:v]split[a][b];[a]null[c] -map [c] c.mp4", "operator", "[0:v]split[a][b];[a]null[c]"],
    // Inside double quotes a shell still runs a substitution.
    ['ffmpeg -i a -metadata "title=$(id)" o.mp4', "substitution", "title=$(id)"],
    ["ffmpeg -i a -metadata \"title=`id`\" o.mp4", "substitution", "title=`id`"],
    ["ffmpeg -i a.mp4 out.mp4 # keep the audio", "comment", "#"],
    // An apostrophe hides nothing after it: it quotes nothing here.
    ["ffmpeg -i it's.wav out.wav>log.txt", "redirection", "out.wav>log.txt"],
    // Nor do two, which a shell would pair across the words between.
    ["ffmpeg -i it's.mp4 o.mp4 && rm it's.mp4", "operator", "&&"],
    ["ffmpeg -i it's.wav o.wav>log.txt -metadata artist=O'Brien", "redirection", "o.wav>log.txt"],
    ['ffmpeg -i it\'s.mp4 -metadata "title=$(id)" -metadata artist=O\'Brien o.mp4', "substitution", "title=$(id)"],
    ["ffmpeg -i it's.mp4 o.mp4 # keep O'Brien", "comment", "#"],
    ['ffmpeg -i 6"screen.mp4 o.mp4 2>&1 7"screen.mp4', "redirection", "2>&1"],
  ])("%s: %s %s", (text, cause, word) => {
    expect(commandRefusal(text)).toEqual({ cause, word });
    const picked = rewriteCommandLine(text, ["/in/x.mp4"], "/o", T);
    expect(picked).toEqual({ text, outputPath: parseCommandLine(text).outputPaths[0] ?? "", refusal: { cause, word } });
  });

  // A quote that plainly quotes (where a word or a value begins, with its partner) glued to the
  // rest of its word, or a backslash before a blank: a shell reads one word where the tokeniser
  // reads several, so that word is named whole with the form that says it here.
  it.each([
    ['ffmpeg -i a.mp4 -metadata title="my title" o.mp4', "quote", 'title="my title"', '"title=my title"', "title=my title"],
    ['ffmpeg -i a.mp4 -metadata title="Tom & Jerry" o.mp4', "quote", 'title="Tom & Jerry"', '"title=Tom & Jerry"', "title=Tom & Jerry"],
    ["ffmpeg -i a.mp4 'it'\\''s.mp4'", "quote", "'it'\\''s.mp4'", '"it\'s.mp4"', "it's.mp4"],
    ['ffmpeg -i "my "clip.mp4', "quote", '"my "clip.mp4', '"my clip.mp4"', "my clip.mp4"],
    ['ffmpeg -i "my clip".mp4', "quote", '"my clip".mp4', '"my clip.mp4"', "my clip.mp4"],
    ["ffmpeg -i a.mp4 -vf drawtext=text='a b' o.mp4", "quote", "drawtext=text='a b'", '"drawtext=text=a b"', "drawtext=text=a b"],
    ['ffmpeg -i a.mp4 -vf lensfun=model="Canon 100D":aperture=8 o.mp4', "quote", 'lensfun=model="Canon 100D":aperture=8', '"lensfun=model=Canon 100D:aperture=8"', "lensfun=model=Canon 100D:aperture=8"],
    // A shell's own quoting, "$'...'" and '$"..."', also where it bounds the word alike.
    ["ffmpeg -i a.mp4 $'my clip.mp4'", "quote", "$'my clip.mp4'", '"my clip.mp4"', "my clip.mp4"],
    ["ffmpeg -i a.mp4 -metadata title=$'a b' o.mp4", "quote", "title=$'a b'", '"title=a b"', "title=a b"],
    ['ffmpeg -i a.mp4 $"my clip.mp4"', "quote", '$"my clip.mp4"', '"my clip.mp4"', "my clip.mp4"],
    ["ffmpeg -i a.mp4 $'clip.mp4'", "quote", "$'clip.mp4'", '"clip.mp4"', "clip.mp4"],
    // A value quoted from its "=" to the word's end: a shell hands FFmpeg the value without its
    // quotes, and FFmpeg would write them into the file.
    ['ffmpeg -i a.mp4 -metadata title="x" o.mp4', "quote", 'title="x"', '"title=x"', "title=x"],
    ['ffmpeg -i a.mp4 -metadata encoder="HAPQ" o.mp4', "quote", 'encoder="HAPQ"', '"encoder=HAPQ"', "encoder=HAPQ"],
    ["ffmpeg -i a.mp4 -metadata title='x' o.mp4", "quote", "title='x'", '"title=x"', "title=x"],
    ['ffmpeg -i a.mp4 -metadata title="" o.mp4', "quote", 'title=""', '"title="', "title="],
    ['ffmpeg -i a.mp4 -metadata title="it\'s" o.mp4', "quote", 'title="it\'s"', '"title=it\'s"', "title=it's"],
    ['ffmpeg -i a.mp4 -metadata comment="a\\"b" o.mp4', "quote", 'comment="a\\"b"', "'comment=a\"b'", 'comment=a"b'],
    ['ffmpeg -i a.mp4 -metadata title="$5" o.mp4', "quote", 'title="$5"', "'title=$5'", "title=$5"],
    ['ffmpeg -i a.mp4 -x264-params keyint="60" o.mp4', "quote", 'keyint="60"', '"keyint=60"', "keyint=60"],
    // FFmpeg's graph parser keeps a double quote, and a graph option's word is no graph elsewhere.
    ['ffmpeg -i a.wav -af volume="0.5" o.wav', "quote", 'volume="0.5"', '"volume=0.5"', "volume=0.5"],
    ["ffmpeg -i a.mp4 -metadata -vf -c:v select='gt(scene\\,0.4)' o.mp4", "quote", "select='gt(scene\\,0.4)'", '"select=gt(scene\\,0.4)"', "select=gt(scene\\,0.4)"],
    // A shell joins the words at the backslash; the tokeniser keeps it as a character.
    ["ffmpeg -i my\\ clip.mp4 o.mp4", "escape", "my\\ clip.mp4", '"my clip.mp4"', "my clip.mp4"],
    ["ffmpeg -i a.mp4 -metadata title=Rock\\ \\&\\ Roll o.mp4", "escape", "title=Rock\\ \\&\\ Roll", '"title=Rock & Roll"', "title=Rock & Roll"],
  ])("%s", (text, cause, word, suggestion, value) => {
    expect(commandRefusal(text)).toEqual({ cause, word, suggestion });
    expect(tokenizeCommandLine(suggestion)).toEqual([value]);
    expect(rewriteCommandLine(text, [], "/o", T).text).toBe(text);
  });

  it("names a word no quoting writes", () => {
    expect(commandRefusal(`ffmpeg -i a.mp4 -metadata title="it's a \\"x\\"" o.mp4`)).toEqual({ cause: "quote", word: `title="it's a \\"x\\""` });
    // A shell's own escapes inside "$'...'": the page tells no value for them.
    expect(commandRefusal("ffmpeg -i a.mp4 $'o\\x20p.mp4'")).toEqual({ cause: "quote", word: "$'o\\x20p.mp4'" });
  });

  // A quote anywhere else is a character, an apostrophe or an inch mark, as the tokeniser reads
  // it, also where a shell would pair two of them across the words between.
  it.each([
    ["ffmpeg -i it's.mp4 out.mp4", ["it's.mp4"], ["out.mp4"]],
    ["ffmpeg -i in.mp4 -metadata title=Don't out.mp4", ["in.mp4"], ["out.mp4"]],
    ["ffmpeg -i in.mp4 -metadata artist=O'Brien out.mp4", ["in.mp4"], ["out.mp4"]],
    ["ffmpeg -i in.flac Guns_N'_Roses.flac", ["in.flac"], ["Guns_N'_Roses.flac"]],
    ['ffmpeg -i 6"screen.mp4 out.mp4', ['6"screen.mp4'], ["out.mp4"]],
    ["ffmpeg -i it's.wav -t 0.3 -metadata artist=O'Brien out.wav", ["it's.wav"], ["out.wav"]],
    // An apostrophe exposes nothing of a word in quotes of its own after it, as the refusals ask.
    ["ffmpeg -i it's.wav -metadata 'title=$(date)' out.wav", ["it's.wav"], ["out.wav"]],
    ["ffmpeg -i it's.wav -f tee '[f=wav]a.wav|[f=wav]b.wav'", ["it's.wav"], ["a.wav", "b.wav"]],
    ['ffmpeg -i 6"screen.mp4 -vf "scale=2:2" 7"screen.mp4', ['6"screen.mp4'], ['7"screen.mp4']],
    // FFmpeg's graph parser takes a graph's apostrophes off itself; the word's bounds are a shell's.
    ["ffmpeg -i in.mp4 -vf select='gt(scene\\,0.4)',scale=160:120 o.png", ["in.mp4"], ["o.png"]],
    ["ffmpeg -i in.mp4 -vf select='gt(scene\\,0.4)' o.png", ["in.mp4"], ["o.png"]],
    ["ffmpeg -i in.wav -af volume='0.5' -filter:a:0 volume='2' -lavfi anull='' o.wav", ["in.wav"], ["o.wav"]],
    ["ffmpeg -i in.mp4 -filter_complex [0:v]select='gt(scene\\,0.4)' -filter:v select='eq(n\\,0)' o.png", ["in.mp4"], ["o.png"]],
    // Quotes that do not take a value from its "=" to the word's end are characters.
    ['ffmpeg -i in.mp4 -metadata title=a"b" -metadata comment="x"y o.mp4', ["in.mp4"], ["o.mp4"]],
    // A shell reads no operator after a backslash.
    ["ffmpeg -i in.mp4 -metadata title=Rock\\& out.mp4", ["in.mp4"], ["out.mp4"]],
    // A program word that ends the command, or that FFmpeg reads as an input, is a file.
    ["ffmpeg7 -i a.mp4 -c copy out/ffmpeg", ["a.mp4"], ["out/ffmpeg"]],
    ["ffmpeg7 -i ffmpeg -c copy out.mp4", ["ffmpeg"], ["out.mp4"]],
    // After an input, or as a value, it is one of FFmpeg's words too.
    ["ffmpeg7 -i a.mp4 -map 0:v out/ffmpeg -map 0:a b.mp4", ["a.mp4"], ["out/ffmpeg", "b.mp4"]],
    ["ffmpeg7 -i a.mp4 -metadata comment=/usr/bin/ffmpeg -y o.mp4", ["a.mp4"], ["o.mp4"]],
    ["ffmpeg7 -metadata comment=/usr/bin/ffmpeg -y -i a.mp4 o.mp4", ["a.mp4"], ["o.mp4"]],
  ])("%s runs as read", (text, inputs, outputs) => {
    expect(commandRefusal(text)).toBeNull();
    expect(parseCommandLine(text)).toMatchObject({ inputPaths: inputs, outputPaths: outputs });
    const words = tokenizeCommandLine(text);
    expect(submittedWords(text, "")).toEqual({ args: words.slice(1), inputPaths: inputs, outputPath: outputs[0] });
    expect(words.every((word) => text.includes(word))).toBe(true);
  });

  // Run as the tokeniser reads them: no shell is there to read them otherwise.
  it.each([
    ['ffmpeg -i in.mp4 -filter_complex "[0:v]split[a][b];[a]null[c];[b]null[d]" -map [c] c.mp4 -map [d] d.mp4', ["c.mp4", "d.mp4"]],
    ["ffmpeg -i in.mp4 -vf scale=trunc(iw/4)*2:-2 o.mp4", ["o.mp4"]],
    ["ffmpeg -i in.mp4 my(1).mp4", ["my(1).mp4"]],
    ['ffmpeg -i in.mp4 -metadata "comment=costs $5 off" o.mp4', ["o.mp4"]],
    ["ffmpeg -i in.mp4 -metadata 'title=$(date)' o.mp4", ["o.mp4"]],
    ["ffmpeg -i in.mp4 -af whisper=model=m.bin:destination='subs.srt' -f null -", ["subs.srt"]],
    ["ffmpeg -i 'http://h/x?a=1&b=2' o.mp4", ["o.mp4"]],
    ['ffmpeg -i in.mp4 -f tee "[f=mpegts]a.ts|[f=mp4]b.mp4"', ["a.ts", "b.mp4"]],
    ["ffmpeg -i in#1.mp4 $HOME/x.mp4 ~/y.mp4 {a,b}.mp4", ["$HOME/x.mp4", "~/y.mp4", "{a,b}.mp4"]],
    ["ffmpeg\u00a0-i\u3000in.mp4\u2003o.mp4", ["o.mp4"]],
    ["ffmpeg -i in.mp4 -x264-params a=1:\\\nb=2 \\\n  o.mp4", ["o.mp4"]],
    // A line break as the text area shows one (a favourite may carry a lone CR or a CRLF).
    ["ffmpeg -i in.mp4 -x264-params a=1:\\\rb=2 \\\r\n  o.mp4", ["o.mp4"]],
    // FFmpeg named as a value is no program word after a wrapper.
    ["ffmpeg -metadata title=ffmpeg -i in.mp4 o.mp4", ["o.mp4"]],
    ["FFMPEG.EXE -i in.mp4 -metadata comment=/usr/bin/ffmpeg o.mp4", ["o.mp4"]],
    ['ffmpeg -i in.mp4 {a}.mp4 "x>y.mp4" \u200bo.mp4', ["{a}.mp4", "x>y.mp4", "\u200bo.mp4"]],
    ["C:\\ffmpeg\\bin\\ffmpeg.exe -i ffmpeg -y o.mp4", ["o.mp4"]],
    ["ffprobe -i in.mp4 o.mp4", ["o.mp4"]],
    // An option first is no wrapper: the whole command is arguments.
    ["-i in.mp4 -y ffmpeg", ["in.mp4", "ffmpeg"]],
  ])("%s", (text, outputs) => {
    expect(commandRefusal(text)).toBeNull();
    expect(parseCommandLine(text).outputPaths).toEqual(outputs);
  });
});

describe("the output folder pick", () => {
  // A relative output's sub-folder stays only where the picked folder has it: FFmpeg makes none.
  it.each([
    ["clips/out.mp4", [], "/o/out.mp4"],
    ["clips/out.mp4", ["clips"], "/o/clips/out.mp4"],
    ["a/b/out.mp4", ["a"], "/o/out.mp4"],
    ["a/b/out.mp4", ["a/b"], "/o/a/b/out.mp4"],
    ["../up/out.mp4", ["../up"], "/o/out.mp4"],
    ["out.mp4", [], "/o/out.mp4"],
  ])("%s with %j there", (output, there, final) => {
    const asked: string[] = [];
    const result = rewriteCommandLine(`ffmpeg -i a.mp4 ${output}`, ["/in/a.mp4"], "/o", T, (sub) => {
      asked.push(sub);
      return there.includes(sub);
    });
    expect(result).toEqual({ text: `ffmpeg -i /in/a.mp4 ${final}`, outputPath: final });
    expect(rewriteCommandLine(result.text, ["/in/a.mp4"], "/o", LATER, (sub) => there.includes(sub))).toEqual(result);
  });

  it("applies the same rule to the files options name beside the output", () => {
    const text = "ffmpeg -i in.mp4 -hls_segment_filename hls/seg%03d.ts hls/out.m3u8";
    expect(rewriteCommandLine(text, ["/in/a.mp4"], "/o", T).text).toBe("ffmpeg -i /in/a.mp4 -hls_segment_filename /o/seg%03d.ts /o/out.m3u8");
    expect(rewriteCommandLine(text, ["/in/a.mp4"], "/o", T, (sub) => sub === "hls").text).toBe(
      "ffmpeg -i /in/a.mp4 -hls_segment_filename /o/hls/seg%03d.ts /o/hls/out.m3u8",
    );
  });
});

describe("what the command reads, once a folder is picked", () => {
  // The run is in the output's folder, so a relative read is written whole in the picked folder,
  // in the same rewrite that writes the outputs whole; `inputs` are what the output folder pick
  // hands over (the inputs as written) unless a pick is given.
  it.each([
    {
      name: "an input beside an output with its segments in a sub-folder",
      text: "ffmpeg -i in.nut -hls_segment_filename 'hls/file%03d.ts' hls/out.m3u8",
      there: ["hls"],
      expected: "ffmpeg -i /p/in.nut -hls_segment_filename /p/hls/file%03d.ts /p/hls/out.m3u8",
    },
    { name: "a concat list (its members are read beside it)", text: "ffmpeg -f concat -safe 0 -i list.txt -c copy out.mp4", expected: "ffmpeg -f concat -safe 0 -i /p/list.txt -c copy /p/out.mp4" },
    { name: "a pattern and a sub-folder", text: "ffmpeg -framerate 5 -i frames/img%03d.png out.mp4", expected: "ffmpeg -framerate 5 -i /p/frames/img%03d.png /p/out.mp4" },
    {
      name: "files options read, a stream specifier included",
      text: "ffmpeg -i a.mp4 -filter_script:v g.txt -filter_complex_script ../c.txt -attach font.ttf -hls_key_info_file k.info out.mkv",
      expected: "ffmpeg -i /p/a.mp4 -filter_script:v /p/g.txt -filter_complex_script /p/../c.txt -attach /p/font.ttf -hls_key_info_file /p/k.info /p/out.mkv",
    },
    {
      name: "the key, certificate and graph files options read, from the table the runner holds too",
      text: "ffmpeg -key_file k.pem -cert_file c.pem -ca_file ca.pem -cafile ca2.pem -private_key id -f lavfi -graph_file g.txt -i x -fpre p.ffpreset out.mkv",
      expected:
        "ffmpeg -key_file /p/k.pem -cert_file /p/c.pem -ca_file /p/ca.pem -cafile /p/ca2.pem -private_key /p/id -f lavfi -graph_file /p/g.txt -i x -fpre /p/p.ffpreset /p/out.mkv",
    },
    {
      name: "protocols that open a file, and those that open none",
      text: "ffmpeg -i file:a.mp4 -i 'concat:a.ts|/q/b.ts' -i crypto+file:c.bin -i crypto+x.wav -i pipe:0 -i - -i http://h/a.mp4 -i /q/abs.mp4 -map 0 out.mp4",
      expected:
        `ffmpeg -i file:/p/a.mp4 -i "concat:/p/a.ts|/q/b.ts" -i crypto+file:/p/c.bin -i /p/crypto+x.wav -i pipe:0 -i - -i http://h/a.mp4 -i /q/abs.mp4 -map 0 /p/out.mp4`,
    },
    {
      name: "a device's word names no file, in any case, written before a file",
      text: "ffmpeg -f lavfi -i testsrc=d=1 -f:a PULSE -i default -f x11grab -i :0.0 -i in.wav out.mp4",
      expected: "ffmpeg -f lavfi -i testsrc=d=1 -f:a PULSE -i default -f x11grab -i :0.0 -i /p/in.wav /p/out.mp4",
    },
    { name: "a device written to is no output file", text: "ffmpeg -i in.wav -f pulse default", expected: "ffmpeg -i /p/in.wav -f pulse default" },
    { name: "a Windows folder", text: "ffmpeg -i in.mp4 -attach c.png out.mkv", folder: "C:\\o", expected: "ffmpeg -i C:\\o\\in.mp4 -attach C:\\o\\c.png C:\\o\\out.mkv" },
    {
      name: "the input pick takes the same folder for what it does not replace",
      text: "ffmpeg -i a.mp4 -filter_script g.txt out.mp4",
      picks: ["/in/x.mp4", "b.wav"],
      expected: "ffmpeg -i /in/x.mp4 -i /p/b.wav -filter_script /p/g.txt /p/out.mp4",
    },
    { name: "no folder: reads stay as written", text: "ffmpeg -i a.mp4 -filter_script g.txt out.mp4", picks: ["/in/x.mp4"], folder: "", expected: "ffmpeg -i /in/x.mp4 -filter_script g.txt out.mp4" },
  ])("$name", ({ text, there = [], picks, folder = "/p", expected }) => {
    const inputs = picks ?? parseCommandLine(text).inputPaths;
    const hasFolder = (sub: string) => there.includes(sub);
    const first = rewriteCommandLine(text, inputs, folder, T, hasFolder);
    expect(first.text).toBe(expected);
    // A second pick of the folder, as the page hands it the inputs read back, moves nothing.
    expect(rewriteCommandLine(first.text, parseCommandLine(first.text).inputPaths, folder, LATER, hasFolder)).toEqual(first);
  });

  it("a read written whole stays the same file when another folder is picked", () => {
    const first = rewriteCommandLine("ffmpeg -i in.nut -attach c.png out.mkv", ["in.nut"], "/p", T);
    const second = rewriteCommandLine(first.text, parseCommandLine(first.text).inputPaths, "/q", T);
    expect(second.text).toBe("ffmpeg -i /p/in.nut -attach /p/c.png /q/out.mkv");
  });
});

describe("the words Run submits", () => {
  it.each([
    [
      "a run in a sub-folder's output still reads and writes where the folder is",
      "ffmpeg -i in.nut -hls_segment_filename 'hls/file%03d.ts' hls/out.m3u8",
      "/w",
      ["-i", "/w/in.nut", "-hls_segment_filename", "/w/hls/file%03d.ts", "/w/hls/out.m3u8"],
      ["/w/in.nut"],
      "/w/hls/out.m3u8",
    ],
    ["a sub-folder kept as typed, ones that climb too", "ffmpeg -i ../in.nut clips/a.mp4", "/w/", ["-i", "/w/../in.nut", "/w/clips/a.mp4"], ["/w/../in.nut"], "/w/clips/a.mp4"],
    [
      "a concat list input",
      "ffmpeg -f concat -safe 0 -i list.txt -c copy joined.mp4",
      "/w",
      ["-f", "concat", "-safe", "0", "-i", "/w/list.txt", "-c", "copy", "/w/joined.mp4"],
      ["/w/list.txt"],
      "/w/joined.mp4",
    ],
    ["a concat protocol's parts", "ffmpeg -i concat:a.ts|/b.ts out.ts", "/w", ["-i", "concat:/w/a.ts|/b.ts", "/w/out.ts"], ["concat:/w/a.ts|/b.ts"], "/w/out.ts"],
    [
      "a filter script and an attachment",
      "ffmpeg -i in.mp4 -filter_complex_script graph.txt -attach font.ttf out.mkv",
      "/w",
      ["-i", "/w/in.mp4", "-filter_complex_script", "/w/graph.txt", "-attach", "/w/font.ttf", "/w/out.mkv"],
      ["/w/in.mp4"],
      "/w/out.mkv",
    ],
    ["a lavfi graph is no file", "ffmpeg -f lavfi -i testsrc -t 1 out.mp4", "/w", ["-f", "lavfi", "-i", "testsrc", "-t", "1", "/w/out.mp4"], ["testsrc"], "/w/out.mp4"],
    ["a device output is no file", "ffmpeg -i in.mp4 -f sdl Preview", "/w", ["-i", "/w/in.mp4", "-f", "sdl", "Preview"], ["/w/in.mp4"], "Preview"],
    ["a pipe and the standard streams", "ffmpeg -i - -f mpegts pipe:1", "/w", ["-i", "-", "-f", "mpegts", "pipe:1"], ["-"], ""],
    ["a whole path stays", "ffmpeg -i /media/in.mp4 /elsewhere/out.mp4", "/w", ["-i", "/media/in.mp4", "/elsewhere/out.mp4"], ["/media/in.mp4"], "/elsewhere/out.mp4"],
    ["the word after -- is an output", "ffmpeg -i in.mp4 -- -cut.mp4", "/w", ["-i", "/w/in.mp4", "--", "/w/-cut.mp4"], ["/w/in.mp4"], "/w/-cut.mp4"],
    [
      "a tee list's slaves, a file: output and a pass log",
      "ffmpeg -i in.mp4 -passlogfile pass -f tee a.mkv|[f=mpegts]b.ts file:c.mp4 -f null /dev/null",
      "/w",
      ["-i", "/w/in.mp4", "-passlogfile", "/w/pass", "-f", "tee", "/w/a.mkv|[f=mpegts]/w/b.ts", "file:/w/c.mp4", "-f", "null", "/dev/null"],
      ["/w/in.mp4"],
      "/w/a.mkv",
    ],
    [
      "a transcription destination",
      "ffmpeg -i in.wav -af whisper=model=m.bin:destination=talk.srt -f null -",
      "/w",
      ["-i", "/w/in.wav", "-af", "whisper=model=m.bin:destination='/w/talk.srt'", "-f", "null", "-"],
      ["/w/in.wav"],
      "/w/talk.srt",
    ],
    ["a Windows folder", "ffmpeg -i in.mp4 out.mp4", "C:\\Out", ["-i", "C:\\Out\\in.mp4", "C:\\Out\\out.mp4"], ["C:\\Out\\in.mp4"], "C:\\Out\\out.mp4"],
    ["no folder: as typed", "ffmpeg -i in.nut hls/out.m3u8", "", ["-i", "in.nut", "hls/out.m3u8"], ["in.nut"], "hls/out.m3u8"],
  ])("%s", (_name, text, folder, args, inputPaths, outputPath) => {
    expect(submittedWords(text, folder)).toEqual({ args, inputPaths, outputPath });
  });

  it("is what the folder pick writes, where the pick keeps the words", () => {
    const text = "ffmpeg -i in.nut -filter_script f.txt -hls_segment_filename hls/s%03d.ts hls/out.m3u8";
    const picked = rewriteCommandLine(text, ["in.nut"], "/w", T, () => true);
    expect(submittedWords(text, "/w").args).toEqual(tokenizeCommandLine(picked.text).slice(1));
    // And the pick's own words are sent as they are.
    expect(submittedWords(picked.text, "/w").args).toEqual(tokenizeCommandLine(picked.text).slice(1));
  });
});
