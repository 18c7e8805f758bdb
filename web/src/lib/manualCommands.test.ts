import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { gunzipSync } from "node:zlib";
import { describe, expect, it } from "vitest";
import { bashWords } from "@/test/bashWords";
import { commandRefusal, tokenizeCommandLine } from "./commandLine";

// Every command in the FFmpeg manual pages of this machine, as their example blocks print them
// (continued lines included), read by the page and by bash side by side.
const manFolder = "/usr/share/man/man1";

// The example blocks of a page written in roff: lines between ".Vb" and ".Ve", with the few
// escapes those blocks use undone.
function exampleLines(roff: string): string[][] {
  const blocks: string[][] = [];
  let block: string[] | null = null;
  for (const line of roff.split("\n")) {
    if (line.startsWith(".Vb")) block = [];
    else if (line.startsWith(".Ve")) {
      if (block) blocks.push(block);
      block = null;
    } else if (block && !line.startsWith(".")) {
      block.push(
        line
          .replace(/^\\&/u, "")
          .replaceAll("\\*(Aq", "'")
          .replaceAll('\\*(L"', '"')
          .replaceAll('\\*(R"', '"')
          .replaceAll("\\*(C`", '"')
          .replaceAll("\\*(C'", '"')
          .replaceAll("\\-", "-")
          .replaceAll("\\|", "")
          .replaceAll("\\&", "")
          .replaceAll("\\e", "\\"),
      );
    }
  }
  return blocks;
}

function quoteLeftOpen(text: string): boolean {
  let quote = "";
  for (let at = 0; at < text.length; at++) {
    const c = text[at];
    if (quote === "'") quote = c === "'" ? "" : quote;
    else if (c === "\\") at++;
    else if (quote === '"') quote = c === '"' ? "" : quote;
    else if (c === "'" || c === '"') quote = c;
  }
  return quote !== "";
}

function manualCommands(): string[] {
  const commands = new Set<string>();
  for (const file of readdirSync(manFolder).filter((name) => /^ffmpeg.*\.1\.gz$/u.test(name))) {
    for (const block of exampleLines(gunzipSync(readFileSync(join(manFolder, file))).toString("utf8"))) {
      for (let k = 0; k < block.length; k++) {
        if (!/^\s*ffmpeg\s/u.test(block[k])) continue;
        let command = block[k].trim();
        // A continued line, or a quoted run a shell reads on into the next line.
        while ((command.endsWith("\\") || quoteLeftOpen(command)) && k + 1 < block.length) command += `\n${block[++k]}`;
        commands.add(command);
      }
    }
  }
  return [...commands];
}

describe("the manual pages' commands", () => {
  it("are refused only where bash reads them otherwise, and then for what a shell does there", () => {
    const commands = manualCommands();
    expect(commands.length).toBeGreaterThan(300);
    const read = bashWords(commands);
    const rows: string[] = [];
    const counts: Record<string, number> = {};
    for (const [k, text] of commands.entries()) {
      const words = tokenizeCommandLine(text);
      const bash = read[k];
      const same = bash !== null && bash.length === words.length && bash.every((arg, at) => arg === words[at]);
      const refusal = commandRefusal(text);
      // Refused text is text a shell reads otherwise: never one that reads the same.
      if (refusal !== null) expect({ text, same }).toEqual({ text, same: false });
      const verdict = refusal ? `refused (${refusal.cause} ${refusal.word})` : same ? "same" : "runs as read";
      const kind = verdict.split(" (")[0] + (refusal ? ` ${refusal.cause}` : "");
      counts[kind] = (counts[kind] ?? 0) + 1;
      if (verdict !== "same") rows.push(`${verdict}\t${JSON.stringify(text)}\tbash: ${JSON.stringify(bash)}`);
    }
    // Where each differs, for the record (OMBRIX_MANUAL_REPORT names the file).
    const report = process.env.OMBRIX_MANUAL_REPORT;
    if (report) writeFileSync(report, `${JSON.stringify(counts)}\n${rows.join("\n")}\n`);
    expect(counts.same).toBeGreaterThan(commands.length / 2);
  });
});
