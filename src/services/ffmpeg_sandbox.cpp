#include "src/services/ffmpeg_sandbox.hpp"

#include "framework/log/log.hpp"
#include "platform/sandbox.hpp"
#include "src/records/log_targets.hpp"

namespace ombrix::services {

platform::SpawnOptions::Sandbox ffmpeg_sandbox(
    std::vector<std::filesystem::path> read_only, std::vector<std::filesystem::path> writable)
{
    if (auto why = platform::sandbox::take_report())
        log::warn(records::app_log_target,
            "[FFMPEG:SANDBOX] FFmpeg runs without namespaces of its own: {}; only the argument check keeps it from the program's files",
            *why);
    return { .read_only = std::move(read_only), .writable = std::move(writable) };
}

}
