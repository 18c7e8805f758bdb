#pragma once
// What keeps a task off the running instance where no sandbox hides it: the listener takes a
// command line only with the secret of the instance's folder, which such a task could read
// and send on.

#include "platform/error.hpp"
#include "src/services/own_files.hpp"
#include "src/task/command.hpp"

#include <optional>
#include <string>

namespace ombrix::task {

// Refuses, naming the word, a command with a URL to one of the instance's loopback ports
// (with any host: every spelling of the loopback address, and every name of it, reaches the
// listener) or a "unix:" URL to its socket, relative names taken from cwd. Each word is read
// as FFmpeg may read it further too (quotes and escapes dropped, a pattern's digits filled
// in), and so is a filter graph read from a file.
Result<void> check_endpoints(Command const& command, std::optional<std::string> const& cwd, services::OwnFiles const& own);

}
