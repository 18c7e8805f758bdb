#pragma once
// How long tests wait on a machine of any speed. A loaded 2-core machine starts a sandboxed
// child in seconds, not milliseconds, and runs a minute's work in several.

#include <chrono>

namespace ombrix::tests {

// The bound on a wait that ends as soon as what it waits for happens (a child's end, a
// flood's last event): only a hang meets it.
inline constexpr std::chrono::seconds patience { 120 };

// A time limit a test lets run out on purpose (a candidate that hangs): room for a loaded
// machine to start the child and get through its first lines before it is killed.
inline constexpr std::chrono::seconds hang_limit { 5 };

}
