// What the kernel lets one program start with, checked before a run is sent: past it the start
// fails at exec with "Argument list too long", in English and after the run was announced. The
// page cannot read the system's figures, so these are Linux's fixed ones: one argument holds at
// most 32 pages (MAX_ARG_STRLEN, its closing NUL included), and all of them, with their pointers,
// at most ARG_MAX, a quarter of the default 8 MiB stack. The environment counts against ARG_MAX
// too; it is not the page's to know, so a little room is left for it.
export const ARGUMENT_MAX_BYTES = 128 * 1024;
export const ARGUMENTS_MAX_BYTES = 2 * 1024 * 1024;
const ENVIRONMENT_ROOM = 64 * 1024;
const POINTER_BYTES = 8;

export type ArgumentRefusal = { kind: "one_too_long"; index: number } | { kind: "all_too_long" } | null;

const encoder = new TextEncoder();

// The program's name comes first: it is an argument to the kernel as well.
export function argumentRefusal(argv: readonly string[]): ArgumentRefusal {
  let total = 0;
  for (let index = 0; index < argv.length; index++) {
    const bytes = encoder.encode(argv[index]).length + 1;
    if (bytes > ARGUMENT_MAX_BYTES) return { kind: "one_too_long", index };
    total += bytes + POINTER_BYTES;
  }
  return total + POINTER_BYTES > ARGUMENTS_MAX_BYTES - ENVIRONMENT_ROOM ? { kind: "all_too_long" } : null;
}
