#pragma once
// One check of a task's files before it starts: what it writes against what it reads, the
// program's own files and every file of every running task. The same list makes the sandbox's
// binds, so a machine without namespaces refuses what the kernel would, by name.

#include "platform/error.hpp"
#include "src/task/files.hpp"
#include "src/task/output_guard.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace ombrix::task {

// An entry a folder the task writes in held before the start, as it was then (lstat; for a
// link, also what it leads to).
struct OldEntry {
    std::filesystem::path path;
    struct stat info {};
    std::optional<struct stat> target;
};

struct Plan {
    // Shared with the running task's claim and the outcome: a list of 100,000 members is one
    // value, never copied.
    std::shared_ptr<Files const> files;
    // What the child reads (regular files and folders only).
    std::vector<std::filesystem::path> read_only;
    // The running tasks' files as their claims resolved them.
    std::vector<std::filesystem::path> running;
    // Every folder the task may write in (resolved, or the nearest existing folder above).
    std::vector<std::filesystem::path> writable;
    // The old entries of those folders that the task does not write (nor writes below): bound
    // read-only in the sandbox, a folder with its tree, no more than a start binds.
    std::vector<std::filesystem::path> kept;
    // The other old entries, compared after the run: links, devices, FIFOs and sockets, what is
    // past the budget, and every old entry where no sandbox can be made.
    std::vector<OldEntry> watched;
    // The program's own files and folders, for what a refused write names.
    std::vector<std::filesystem::path> own;
};

// Whether one of files writes path (a name it writes, links resolved or not, or one its
// pattern makes).
bool writes_path(std::vector<File> const& files, std::string const& path);
// The same answer for each of paths, with files read once for all of them.
std::vector<bool> writes_paths(std::vector<File> const& files, std::vector<std::string> const& paths);

// The folders a task's files write in and their old entries, as check() lists them. Read
// before its claim, side by side with other starts: only which of them the running tasks
// write is asked under the claim's lock.
struct OldEntries {
    std::vector<std::filesystem::path> writable;
    std::vector<std::filesystem::path> kept;
    // Compared after the run, but for what a running task writes (left out at the check).
    std::vector<OldEntry> watched;
};
// hidden: the program's folders the sandbox covers (OwnFiles::hidden); running: tasks whose
// writes are neither compared nor walked below.
Result<OldEntries> old_entries(Files const& files, std::vector<std::filesystem::path> const& hidden, std::vector<Files const*> const& running = {});

// Refuses, naming the file, a task that would write over a file it reads, a file of the
// program's, or a file a running task reads or writes (the same file by device and inode, or the
// same resolved path while it does not exist; a pattern as every name it makes). Never for
// the number of files. Lists the old entries of the folders it writes in, once, for the binds
// and the comparison after the run; walked: old_entries(files, own.hidden), read before, whose
// refusal comes after the others.
Result<Plan> check(Files files, OwnFiles const& own, std::vector<Files const*> const& running, Result<OldEntries> walked);
// The same, walking the folders itself.
Result<Plan> check(Files files, OwnFiles const& own, std::vector<Files const*> const& running);

}
