import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect } from "vitest";

// Bash's reading of each line, as the words it would hand a program: one bash reads every line,
// each in a subshell of its own, in a folder of its own with no PATH, so nothing it reads runs.
// Null where bash fails on the line.
export function bashWords(lines: readonly string[]): (string[] | null)[] {
  const folder = mkdtempSync(join(tmpdir(), "shell-words-"));
  try {
    writeFileSync(join(folder, "lines"), lines.map((line) => `${line}\0`).join(""));
    // The line's own status, not the wait's for what it sent to the background; the list comes
    // on its own descriptor, so nothing a line runs can read from it.
    const script = `exec 3< lines; while IFS= read -r -d '' line <&3; do (eval "printf '%s\\\\0' $line"; s=$?; wait; exit $s) 2>/dev/null </dev/null; printf '\\001%d\\001\\000' $?; done`;
    const bash = spawnSync("/bin/bash", ["--norc", "--noprofile", "-c", script], {
      cwd: folder,
      env: { PATH: "", HOME: folder },
      encoding: "utf8",
      timeout: 120_000,
      maxBuffer: 64 << 20,
    });
    expect(bash.status).toBe(0);
    const read: (string[] | null)[] = [];
    let words: string[] = [];
    for (const field of bash.stdout.split("\0").slice(0, -1)) {
      // A line's end: its status between two U+0001, which no generated word holds.
      const end = field.length > 2 && field.startsWith("\u0001") && field.endsWith("\u0001") ? field.slice(1, -1) : null;
      if (end === null) {
        words.push(field);
        continue;
      }
      read.push(end === "0" ? words : null);
      words = [];
    }
    expect(read.length).toBe(lines.length);
    return read;
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}
