#pragma once
// A file read from a path someone else may change (a log folder, a downloaded archive, a
// program's path): opened without waiting, so that a FIFO put there in the meantime cannot
// hang the open and a device cannot be woken, and judged by what was opened, not by an
// earlier look at the path. Links to a regular file are followed.

#include "platform/error.hpp"
#include "platform/fd.hpp"

#include <filesystem>

namespace ombrix::platform {

// A blocking descriptor for reading; Code::invalid_argument, "PATH: not a regular file",
// when the path names anything else (a FIFO, a socket, a device, a folder).
Result<Fd> open_regular_file(std::filesystem::path const& path);

}
