#pragma once
// The deep link a program start carries: its one argument, a URL of one of our schemes.

#include <optional>
#include <string>
#include <vector>

namespace ombrix::framework {

// args holds the program path first. Nothing when there is not exactly one further
// argument, or it is not a URL of one of the schemes (compared without case).
std::optional<std::vector<std::string>> deep_link_from_args(std::vector<std::string> const& args, std::vector<std::string> const& schemes);

// The process's own command line, from /proc/self/cmdline.
std::vector<std::string> process_args();

}
