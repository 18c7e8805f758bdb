#include "src/services/ffmpeg_sandbox.hpp"

#include "framework/log/log.hpp"
#include "platform/sandbox.hpp"
#include "src/records/log_targets.hpp"
#include "src/services/own_files.hpp"

#include <algorithm>

namespace ombrix::services {

std::vector<std::filesystem::path> running_files_to_bind(
    std::vector<std::filesystem::path> files, std::vector<std::filesystem::path> const& writable)
{
    std::vector<std::string> folders;
    for (auto const& folder : writable) {
        std::error_code error;
        auto resolved = std::filesystem::weakly_canonical(folder, error);
        folders.push_back((error ? folder.lexically_normal() : resolved).string());
    }
    auto const near = [&](std::filesystem::path const& file) {
        auto const& text = file.native();
        return std::ranges::any_of(folders, [&](std::string const& folder) {
            return text.size() > folder.size() && text.starts_with(folder) && (folder.ends_with('/') || text[folder.size()] == '/');
        });
    };
    std::ranges::stable_partition(files, near);
    if (files.size() > platform::sandbox::bind_budget)
        files.resize(platform::sandbox::bind_budget);
    return files;
}

platform::SpawnOptions::Sandbox ffmpeg_sandbox(
    std::vector<std::filesystem::path> read_only, std::vector<std::filesystem::path> writable, std::vector<std::filesystem::path> const& resolved,
    std::size_t not_handed)
{
    if (auto why = platform::sandbox::take_report())
        log::warn(records::app_log_target,
            "[FFMPEG:SANDBOX] FFmpeg runs without namespaces of its own: {}; only the argument check keeps it from the program's files",
            *why);
    if (platform::sandbox::unavailable()) {
        read_only.insert(read_only.end(), resolved.begin(), resolved.end());
        return { .read_only = std::move(read_only), .writable = std::move(writable) };
    }
    // The program's own first: the budget never leaves them to the check.
    auto own = own_files();
    auto paths = std::move(own.files);
    paths.insert(paths.end(), own.folders.begin(), own.folders.end());
    paths.insert(paths.end(), std::make_move_iterator(read_only.begin()), std::make_move_iterator(read_only.end()));
    auto binds = std::make_shared<platform::sandbox::Binds const>(platform::sandbox::bind_arguments(paths, writable, own.hidden, resolved));
    if (binds->left + not_handed > 0)
        log::info(records::app_log_target,
            "[FFMPEG:SANDBOX] read-only to the child: {} files in {} folders and {} files one by one; {} more files are held by the argument check alone",
            binds->files_in_folders, binds->folders, binds->files, binds->left + not_handed);
    paths.insert(paths.end(), resolved.begin(), resolved.end());
    return { .read_only = std::move(paths), .writable = std::move(writable), .hidden = std::move(own.hidden), .binds = std::move(binds) };
}

}
