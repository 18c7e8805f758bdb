#include "src/services/ffmpeg_sandbox.hpp"

#include "framework/log/log.hpp"
#include "platform/sandbox.hpp"
#include "src/records/log_targets.hpp"
#include "src/services/own_files.hpp"

namespace ombrix::services {

platform::SpawnOptions::Sandbox ffmpeg_sandbox(
    std::vector<std::filesystem::path> read_only, std::vector<std::filesystem::path> writable)
{
    if (auto why = platform::sandbox::take_report())
        log::warn(records::app_log_target,
            "[FFMPEG:SANDBOX] FFmpeg runs without namespaces of its own: {}; only the argument check keeps it from the program's files",
            *why);
    if (platform::sandbox::unavailable())
        return { .read_only = std::move(read_only), .writable = std::move(writable) };
    // The program's own first: the budget never leaves them to the check.
    auto own = own_files();
    auto paths = std::move(own.files);
    paths.insert(paths.end(), own.folders.begin(), own.folders.end());
    paths.insert(paths.end(), std::make_move_iterator(read_only.begin()), std::make_move_iterator(read_only.end()));
    auto binds = std::make_shared<platform::sandbox::Binds const>(platform::sandbox::bind_arguments(paths, writable, own.hidden));
    if (binds->left > 0)
        log::info(records::app_log_target,
            "[FFMPEG:SANDBOX] read-only to the child: {} files in {} folders and {} files one by one; {} more files are held by the argument check alone",
            binds->files_in_folders, binds->folders, binds->files, binds->left);
    return { .read_only = std::move(paths), .writable = std::move(writable), .hidden = std::move(own.hidden), .binds = std::move(binds) };
}

}
