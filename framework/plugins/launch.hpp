#pragma once
// Starts a helper program (xdg-open and the like) from an argument list, never a shell.

#include "platform/error.hpp"

#include <string>
#include <vector>

namespace ombrix::framework {

// Found on PATH, started through the process layer (stdin on /dev/null, every other
// descriptor closed, default signal state). Returns once the program started; its end is
// awaited by the process layer's reactor, and a failing exit is logged.
Result<void> launch_detached(std::string const& program, std::vector<std::string> const& args);

}
