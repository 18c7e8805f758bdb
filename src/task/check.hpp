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
    // What the child reads (regular files and folders only), bound read-only after the
    // program's own files, which the sandbox takes from their one home.
    std::vector<std::filesystem::path> read_only;
    // The running tasks' files as their claims resolved them, those in the folders this task
    // writes in first, no more than a start binds; running_left counts the rest, which the
    // check alone holds.
    std::vector<std::filesystem::path> running;
    std::size_t running_left = 0;
    // Every folder the task may write in: none of them is covered by a bind of a whole folder.
    std::vector<std::filesystem::path> writable;
    // The program's own files and folders, for what a refused write names.
    std::vector<std::filesystem::path> own;
};

// Refuses, naming the file, a task that would write over a file it reads, a file of the
// program's, or a file a running task reads or writes (the same file by device and inode, or the
// same resolved path while it does not exist; a pattern as every name it makes). Never for
// the number of files.
Result<Plan> check(Files files, OwnFiles const& own, std::vector<Files const*> const& running);

}
