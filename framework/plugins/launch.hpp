#pragma once
// Starts a helper program (xdg-open and the like) from an argument list, never a shell.

#include "platform/error.hpp"

#include <string>
#include <vector>

namespace ombrix::framework {

// Found on PATH; stdin and stdout on /dev/null, stderr kept, every other descriptor
// closed, default signal dispositions. Returns once the program started; it is reaped on
// the blocking pool, and a failing exit is logged.
Result<void> launch_detached(std::string const& program, std::vector<std::string> const& args);

}
