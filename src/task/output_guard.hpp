#pragma once
// What a task may not write: its own inputs, the program's own files, and what another
// running task writes. One check, before the child starts, so a refused task starts nothing.

#include "platform/error.hpp"
#include "src/records/task_records.hpp"
#include "src/services/own_files.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::task {

// The program's own files (their one home is services::own_files).
using services::OwnFiles;
using services::own_files;

// The file a command names as it is started: a bare name is looked up in PATH.
std::optional<std::filesystem::path> program_file(std::string_view command);

// A word as the child would open it: "file:" is a plain path, a relative one is taken from
// base (our own folder when none); other protocols ("pipe:", "rtmp://", "-") name no file.
std::optional<std::filesystem::path> local_path(std::string_view text, std::optional<std::string> const& base);

// The task's words by role, resolved. The outputs are those FFmpeg writes for certain;
// written adds every other option value and the page's output path, any of which may be
// a file written.
struct TaskFiles {
    struct Named {
        std::string text;
        std::filesystem::path path;
        // Named by the clock (-strftime 1): its "%" conversions are any characters.
        bool clock = false;
        // The path is resolved already (links and all, when its task claimed it): the check
        // only asks what is there now.
        bool resolved = false;
    };
    std::vector<Named> inputs;
    std::vector<Named> outputs;
    std::vector<Named> written;
};

TaskFiles task_files(records::MediaTaskRequest const& task, std::optional<std::string> const& cwd);

// Refuses, naming the file, a task that would write over one of its inputs or one of the
// program's own files (the same file by device and inode, or the same resolved path while
// it does not exist), or whose output is one that a running task writes.
Result<void> check_task_files(TaskFiles const& files, OwnFiles const& own, std::vector<TaskFiles::Named> const& running_outputs);

}
