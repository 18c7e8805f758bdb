#pragma once
// A file this program writes from scratch (a part file, a staged update, an unpacked
// entry) is made new, never opened through what is already at its path: whatever is there
// (a file, a hard link to another file, a link, a FIFO, a device node) is removed first, and
// the file is created exclusively without following a link, so the descriptor always
// refers to a regular file of ours with one name. A FIFO cannot hang the open, and the
// content of a file linked there is never replaced.

#include "platform/error.hpp"
#include "platform/fd.hpp"

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace ombrix::platform {

// name is one component below the open folder folder_fd; shown names it in messages.
Result<Fd> create_new_file_at(int folder_fd, std::string const& name, mode_t mode, std::string const& shown);

Result<Fd> create_new_file(std::filesystem::path const& path, mode_t mode);

}
