#pragma once
// The sandbox every FFmpeg child of ours starts in: the probe, the version query and each
// task. One door, so no road starts FFmpeg where it can write the program's files.

#include "platform/process.hpp"

#include <filesystem>
#include <vector>

namespace ombrix::services {

// The child's own read-only paths beside the program's own files (services::own_files, the
// only place they are handed to a sandbox), and the folders it writes in. When no sandbox
// can be made here, the log says why, once; when the bind budget leaves files to the
// argument check, the log says how many each rule holds.
// The running tasks' files (resolved) a start hands on, those in the folders it writes in
// first: no more than a start can bind, so its cost stays the same however many tasks run.
// What is left is held by the argument check alone.
std::vector<std::filesystem::path> running_files_to_bind(
    std::vector<std::filesystem::path> files, std::vector<std::filesystem::path> const& writable);

// resolved: more read-only paths, resolved already (the running tasks' files); not_handed: how
// many more running tasks' files were left out, which the log counts with the check's.
platform::SpawnOptions::Sandbox ffmpeg_sandbox(std::vector<std::filesystem::path> read_only = {},
    std::vector<std::filesystem::path> writable = {}, std::vector<std::filesystem::path> const& resolved = {}, std::size_t not_handed = 0);

}
