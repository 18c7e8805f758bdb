import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect } from "vitest";

// Whether bash, reading each line as the arguments of one command, runs anything of its own
// syntax there: an operator, a redirection, a substitution or a comment. Each line is read as
// `p LINE Z` in a folder of its own with no PATH, where p prints its words and one mark on
// standard error: bash read the line as plain words when p alone ran, once, with Z as its last
// word, its mark where it belongs, its input the one it was given and no file made. "unread" where bash reads nothing: a quote
// left open, or a parenthesis where no command can have one.
export type BashVerdict = "words" | "syntax" | "unread";

export function bashSyntax(lines: readonly string[]): BashVerdict[] {
  const folder = mkdtempSync(join(tmpdir(), "shell-syntax-"));
  try {
    writeFileSync(join(folder, "lines"), lines.map((line) => `${line}\0`).join(""));
    for (const k of lines.keys()) mkdirSync(join(folder, `d${k}`));
    const script = [
      // A redirection of standard input shows as a change of it.
      "p() { [[ /dev/stdin -ef /dev/null ]] || printf IN >&2; printf '<%s>' \"$@\"; printf E >&2; }",
      "command_not_found_handle() { printf RAN >&2; return 127; }",
      "exec 3< lines; k=0",
      'while IFS= read -r -d \'\' line <&3; do (cd "d$k" && eval "p $line Z"; wait) >"o$k" 2>"e$k" </dev/null; k=$((k+1)); done',
    ].join("\n");
    const bash = spawnSync("/bin/bash", ["--norc", "--noprofile", "-c", script], {
      cwd: folder,
      env: { PATH: "", HOME: folder },
      encoding: "utf8",
      timeout: 120_000,
    });
    expect(bash.status).toBe(0);
    return lines.map((_, k) => {
      const out = readFileSync(join(folder, `o${k}`), "utf8");
      const err = readFileSync(join(folder, `e${k}`), "utf8");
      if (/unexpected EOF while looking for matching `['"]'|unexpected token `[()]'/u.test(err)) return "unread";
      const made = readdirSync(join(folder, `d${k}`)).length > 0;
      return err === "E" && !made && out.endsWith("<Z>") ? "words" : "syntax";
    });
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}
