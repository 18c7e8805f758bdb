#pragma once
// The program's own files, which no task may write.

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

}
