#pragma once
// Closes every descriptor from a number up, for a child between clone and exec (or a
// helper just forked): it allocates nothing and calls only the system.

namespace ombrix::platform {

// close_range where the kernel has it and lets us use it; else each descriptor that
// /proc/self/fd lists; else each number below the limit of open files.
void close_descriptors_from(int lowest) noexcept;

}
