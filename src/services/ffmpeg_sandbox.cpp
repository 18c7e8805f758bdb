/*
 * Builds the sandbox options for an FFmpeg child from the caller's two path lists, logging a
 * pending report of a missing sandbox first.
 */
#include "src/services/ffmpeg_sandbox.hpp"

#include "framework/log/log.hpp"
#include "platform/sandbox.hpp"
#include "src/records/log_targets.hpp"
#include "src/services/own_files.hpp"

namespace ombrix::services {

platform::SpawnOptions::Sandbox ffmpeg_sandbox(std::vector<std::filesystem::path> writable, std::vector<std::filesystem::path> kept)
{
    if (auto why = platform::sandbox::take_report())
        log::warn(records::app_log_target,
            "[FFMPEG:SANDBOX] FFmpeg runs without namespaces of its own: {}; only the argument check and the comparison of old files keep it from the program's files",
            *why);
    // The hidden folders are filled in here and are no parameter, so no caller can leave them out.
    return { .writable = std::move(writable), .kept = std::move(kept), .hidden = own_files().hidden };
}

}
