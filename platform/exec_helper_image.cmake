# Writes the source that carries the exec helper inside the program. The helper's digest is
# in the text, so that a compiler cache sees a new helper as a new source.
file(SHA256 ${HELPER} digest)
file(CONFIGURE OUTPUT ${OUT} @ONLY CONTENT [=[
// Generated from the exec helper (sha256 @digest@); see platform/exec_helper.c.
asm(".pushsection .rodata\n"
    ".balign 16\n"
    ".globl ombrix_exec_helper_image\n"
    "ombrix_exec_helper_image:\n"
    ".incbin \"@HELPER@\"\n"
    ".globl ombrix_exec_helper_image_end\n"
    "ombrix_exec_helper_image_end:\n"
    ".popsection\n");
]=])
