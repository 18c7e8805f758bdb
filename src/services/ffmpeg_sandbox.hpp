#pragma once
// The sandbox every FFmpeg child of ours starts in: the probe, the version query and each
// task. One door, so no road starts FFmpeg where it can write the program's files.

#include "platform/process.hpp"

#include <filesystem>
#include <vector>

namespace ombrix::services {

// The child writes only in writable, and there changes nothing of kept (the entries the folders
// held before the start that it does not write); the instance's folders are out of its view.
// When no sandbox can be made here, the log says why, once.
platform::SpawnOptions::Sandbox ffmpeg_sandbox(std::vector<std::filesystem::path> writable = {}, std::vector<std::filesystem::path> kept = {});

}
