import { outside } from "@/i18n/shown";
import { describe, expect, it } from "vitest";
import { BridgeInvokeError } from "@/bridge";
import { taskErrorMessage } from "@/services/taskErrorMessage";
import { workbenchFixedTexts } from "@/i18n/workbenchFixedTexts";
import { commandRefusal, tokenizeCommandLine } from "@/lib/commandLine";
import {
  buildTaskRequest,
  insertAtSelection,
  isRevealablePath,
  newTaskId,
  resolveOutputFile,
} from "./workbench";

describe("insertAtSelection", () => {
  it.each([
    ["caret at the end after -i", "ffmpeg -i", 9, 9, ["/in/my clip.mp4"], 'ffmpeg -i "/in/my clip.mp4"', 27],
    ["caret between two blanks", "ffmpeg -i  -c copy", 10, 10, ["/a.mp4", "/b.mp4"], "ffmpeg -i /a.mp4 /b.mp4 -c copy", 23],
    ["glued on both sides", "ab", 1, 1, ["/x"], "a /x b", 5],
    ["replaces the selection", "ffmpeg -i old.mp4 out.mp4", 10, 17, ["/new.mp4"], "ffmpeg -i /new.mp4 out.mp4", 18],
    ["empty text", "", 0, 0, ["/x"], "/x", 2],
  ])("%s", (_name, text, start, end, paths, expected, caret) => {
    expect(insertAtSelection(text, start, end, paths)).toEqual({ text: expected, caret });
  });

  // Each dropped path must come back as one argument, whatever it holds.
  it.each([
    ["double quotes and blanks", '/in/clip" -y keep.mp4'],
    ["single quote and blank", "/in/it's here.mp4"],
    ["leading double quote", '"clip.mp4'],
    ["leading single quote", "'clip.mp4"],
    ["backslashes and a blank", "C:\\My Videos\\a\\b.mp4"],
    ["backslash before a quote", '/in/a\\" b.mp4'],
    ["shell characters", "/in/$HOME `id` $(x).mp4"],
    ["a line break", "/in/two\nlines.mp4"],
    ["a tab", "/in/a\tb.mp4"],
    // Names that, written plain, a shell reads as an operator or a redirection: refused at Run.
    ["an operator beside a character nothing draws", "\u200b&&"],
    ["a redirection after one", "\u2060>x.mp4"],
    ["a named descriptor's redirection", "{fd}>x.mp4"],
    ["a backslash before a lone CR", "/in/a\\\rb.mp4"],
  ])("a dropped path with %s reads back as one argument", (_name, path) => {
    for (const [text, caret] of [["ffmpeg -i", 9], ["ffmpeg -i  out.mp4", 10], ["", 0]] as const) {
      const inserted = insertAtSelection(text, caret, caret, [path, "/in/plain.mp4"]);
      expect(inserted).not.toBeNull();
      const words = tokenizeCommandLine(inserted?.text ?? "");
      expect(words).toEqual([...tokenizeCommandLine(text.slice(0, caret)), path, "/in/plain.mp4", ...tokenizeCommandLine(text.slice(caret))]);
      expect(commandRefusal(inserted?.text ?? "")).toBeNull();
    }
  });

  it.each([
    ["a path with both quotes and a blank", "ffmpeg -i", 9, ['/in/clip" -y keep.mp4 \'x.mp4']],
    ["an ordinary name with both quotes", "ffmpeg -i", 9, ['/in/it\'s "quoted".mp4']],
    // Written plain, its quote would be read as a shell's, bounding another word: refused at Run.
    ["both quotes and no blank", "ffmpeg -i", 9, ["/in/it's\"q\".mp4"]],
    ["a caret inside a quoted run", 'ffmpeg -i "my clip.mp4"', 13, ["/in/x.mp4"]],
    ["an open quote before the caret that the path would close", "ffmpeg -metadata 'title", 23, ["/in/it's.mp4"]],
  ])("refuses %s", (_name, text, caret, paths) => {
    expect(insertAtSelection(text, caret, caret, paths)).toBeNull();
  });
});

describe("paths", () => {
  it.each([
    ["/o/out.mp4", true],
    ["  ", false],
    ["/o/img%03d.png", false],
    ["/o/img%D.png", false],
    ["/o/*.mp4", false],
    ["/o/[a].mp4", false],
    ["/o/100%.mp4", true],
  ])("isRevealablePath(%s) is %s", (path, expected) => {
    expect(isRevealablePath(path)).toBe(expected);
  });

  it.each([
    ["output.mp3", "/home/me/Downloads", "/home/me/Downloads/output.mp3"],
    ["output.mp3", "/", "/output.mp3"],
    // A quoted name is the name, blanks and all.
    [" output.mp3 ", "C:\\Out\\", "C:\\Out\\ output.mp3 "],
    [" lead.wav", "/home/me/Downloads", "/home/me/Downloads/ lead.wav"],
    ["  ", "/home/me", ""],
    ["/abs/out.mp3", "/home/me", "/abs/out.mp3"],
    ["D:\\out.mp3", "/home/me", "D:\\out.mp3"],
    ["output.mp3", "  ", "output.mp3"],
    ["output.mp3", "/home/a\\b\\", "/home/a\\b\\/output.mp3"],
    ["output.mp3", "/home/a\\b/", "/home/a\\b/output.mp3"],
  ])("resolveOutputFile(%s, %s)", (file, folder, expected) => {
    expect(resolveOutputFile(file, folder)).toBe(expected);
  });
});

describe("the task", () => {
  it.each([
    ["program word replaced", "ffmpeg -i a.mp4 out.mp4", "", ["-i", "a.mp4", "out.mp4"], "a.mp4", "out.mp4"],
    ["a quoted program path too", '"/opt/my ff/ffmpeg" -version', "", ["-version"], "", ""],
    ["options only: all are arguments", "-i a.mp4 out.mp4", "", ["-i", "a.mp4", "out.mp4"], "a.mp4", "out.mp4"],
    ["options only, in a folder", "-i a.mp4 out.mp4", "/o", ["-i", "/o/a.mp4", "/o/out.mp4"], "/o/a.mp4", "/o/out.mp4"],
    [
      "relative words whole in the folder, sub-folders as typed",
      "ffmpeg -i in.nut hls/out.m3u8",
      "/o",
      ["-i", "/o/in.nut", "/o/hls/out.m3u8"],
      "/o/in.nut",
      "/o/hls/out.m3u8",
    ],
    ["inputs joined for the record", "ffmpeg -i a.mp4 -i /b.mp4 out.mp4", "/o/", ["-i", "/o/a.mp4", "-i", "/b.mp4", "/o/out.mp4"], "/o/a.mp4 ; /b.mp4", "/o/out.mp4"],
    // No output file: the task runs in the output folder, its own path ending in "/".
    [
      "a first pass into the null device runs in the folder",
      "ffmpeg -y -i in.mp4 -c:v mpeg4 -pass 1 -an -f null /dev/null",
      " /o/out ",
      ["-y", "-i", "/o/out/in.mp4", "-c:v", "mpeg4", "-pass", "1", "-an", "-f", "null", "/dev/null"],
      "/o/out/in.mp4",
      "/o/out/",
    ],
    ["a null sink's dash too", "ffmpeg -i in.mp4 -f null -", "/o/", ["-i", "/o/in.mp4", "-f", "null", "-"], "/o/in.mp4", "/o/"],
    ["no folder, no path", "ffmpeg -i in.mp4 -f null -", "", ["-i", "in.mp4", "-f", "null", "-"], "in.mp4", ""],
    // A backslash in a whole path is a character of a folder's name.
    ["a folder whose name holds a backslash", "ffmpeg -i in.mp4 sub/out.mp4", "/o/a\\b", ["-i", "/o/a\\b/in.mp4", "/o/a\\b/sub/out.mp4"], "/o/a\\b/in.mp4", "/o/a\\b/sub/out.mp4"],
  ])("buildTaskRequest: %s", (_name, commandText, outputFolder, args, inputPath, outputPath) => {
    expect(buildTaskRequest("cli-1-a", { commandText, outputFolder, executable: " /usr/bin/ffmpeg " })).toEqual({
      task_id: "cli-1-a",
      task_type: "ffmpeg",
      command: "/usr/bin/ffmpeg",
      args,
      input_path: inputPath,
      output_path: outputPath,
    });
  });

  it("task ids carry the clock and the random fraction's hex digits", () => {
    expect(newTaskId(1700000000000, 0.5)).toBe("cli-1700000000000-8");
    expect(newTaskId(5, 0)).toBe("cli-5-");
    expect(newTaskId()).toMatch(/^cli-\d+-[0-9a-f]{0,13}$/);
  });
});

describe("taskErrorMessage", () => {
  const failure = (code: string, message: string) =>
    new BridgeInvokeError(message, code, "cli_task_submit", message, outside(message));
  const zh = (text: string) => ({ text, lang: "zh" });

  // The table's messages are the same Chinese texts in every language.
  it.each([
    ["TASK_CANCEL", "busy", zh("任务取消失败，请稍后重试")],
    ["TASK_CLEAR", "busy", zh("清空任务队列失败，请稍后重试")],
    ["TASK_SUBMIT", "bad", zh("任务提交失败，请检查输入参数后重试")],
    ["NETWORK", "reset", zh("网络异常，请检查网络连接后重试")],
    ["HTTP", "502", "502"],
    ["HTTP", "", zh("服务端返回异常，请稍后重试")],
    ["PARAM", "rowKey is required", "rowKey is required"],
    ["PARAM", "", zh("参数错误，请检查后重试")],
    ["PARSE", "unexpected token", zh("响应解析失败，请稍后重试")],
    ["PLAYER", "", zh("播放器操作失败，请重试")],
    ["THUMBNAIL", " ", zh("缩略图生成失败，请稍后重试")],
    ["JOIN", "panicked", zh("后台任务执行异常，请稍后重试")],
    ["INVOKE_ERROR", "queue insert failed", "queue insert failed"],
    ["INVOKE_ERROR", "", zh("提交任务失败")],
  ])("%s with %j", (code, message, expected) => {
    expect(taskErrorMessage(failure(code, message), workbenchFixedTexts.task.submitTaskFailed)).toEqual(expected);
  });

  it("falls back to the fixed text of a failed operation", () => {
    expect(taskErrorMessage(failure("SOMETHING", ""))).toEqual(zh("操作失败，请稍后重试"));
  });
});
