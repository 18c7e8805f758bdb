#pragma once
// One check of a task's files before it starts: what it writes against what it reads, the
// program's own files and every file of every running task. The same list makes the sandbox's
// binds, so a machine without namespaces refuses what the kernel would, by name.

#include "platform/error.hpp"
#include "src/task/files.hpp"
#include "src/task/output_guard.hpp"

#include <filesystem>
#include <vector>

namespace ombrix::task {

struct Plan {
    Files files;
    // What the child gets read-only (regular files and folders only) and the folders it writes in.
    std::vector<std::filesystem::path> read_only;
    std::vector<std::filesystem::path> writable;
};

// Refuses, naming the file, a task that would write over a file it reads, a file of the
// program's, or a file a running task reads or writes (the same file by device and inode, or the
// same resolved path while it does not exist; a pattern as every name it makes). Never for
// the number of files.
Result<Plan> check(Files files, OwnFiles const& own, std::vector<Files const*> const& running);

}
