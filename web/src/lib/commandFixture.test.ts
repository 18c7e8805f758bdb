import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { commandRefusal, parseCommandLine, quoteArgument, tokenizeCommandLine } from "./commandLine";
import { inputFiles, outputFiles } from "./outputWords";

// Whole commands with the groups FFmpeg makes of their words; the native runner's parse reads
// the same rows. Each row's text is read as the page reads it, and its words are the row's
// arguments as FFmpeg receives them.
interface Group {
  word: string;
  format: string | null;
  files: string[];
}
interface Row {
  text: string;
  args: string[];
  inputs: Group[];
  outputs: Group[];
}
const rows = JSON.parse(readFileSync(resolve(__dirname, "../../../tests/fixtures/commands.json"), "utf8")) as Row[];

const asRow = (groups: { word: string; format: string; files: string[] }[]) =>
  groups.map(({ word, format, files }) => ({ word, format: format === "" ? null : format, files }));

describe("whole commands, grouped as FFmpeg groups them", () => {
  it.each(rows)("$text", ({ text, args, inputs, outputs }) => {
    expect(commandRefusal(text)).toBeNull();
    expect(tokenizeCommandLine(text)).toEqual(["ffmpeg", ...args]);
    const parsed = parseCommandLine(text);
    expect(asRow(parsed.inputs)).toEqual(inputs);
    expect(asRow(parsed.outputs)).toEqual(outputs);
    // The page writes each argument in a form that reads back as itself.
    const forms = args.map(quoteArgument);
    expect(forms).not.toContain(null);
    expect(tokenizeCommandLine(["ffmpeg", ...forms].join(" "))).toEqual(["ffmpeg", ...args]);
    // Each word's files by itself, as the rest of the page reads them.
    for (const input of inputs) expect(inputFiles(input.word, input.format ?? "")).toEqual(input.files);
    for (const output of outputs) expect(outputFiles(output.word, output.format ?? "")).toEqual(output.files);
  });
});
