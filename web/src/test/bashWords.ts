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
    // on its own descriptor, so nothing a line runs can read from it. Each word comes after a
    // U+0002 and the status between two U+0001 (no generated word holds either): a line that
    // sends bash's own errors to its output ("2>&1") puts text only before a mark.
    const script = `exec 3< lines; while IFS= read -r -d '' line <&3; do (eval "printf '\\\\002%s\\\\0' $line"; s=$?; wait; exit $s) 2>/dev/null </dev/null; printf '\\001%d\\001\\000' $?; done`;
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
      const mark = field.lastIndexOf("\u0001", field.length - 2);
      const end = field.endsWith("\u0001") && mark >= 0 ? field.slice(mark + 1, -1) : null;
      if (end === null || !/^\d+$/u.test(end)) {
        words.push(field.slice(field.lastIndexOf("\u0002") + 1));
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
