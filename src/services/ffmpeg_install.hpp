#pragma once
// Turns a downloaded build into one runnable FFmpeg executable below the FFmpeg folder.
//
//   <ffmpeg folder>/extracted/<keyed_dir_name(row key)>/   the row's extraction folder
//
// emptied and re-created by every installation of that row, and removed when one fails.
// A bare executable (ELF, or a "#!" script) is moved into it; an archive is unpacked into
// it and searched.

#include "platform/error.hpp"
#include "src/services/archive_extract.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace ombrix::services {

std::filesystem::path extraction_folder(std::filesystem::path const& ffmpeg_folder, std::string_view row_key);

// Installs the downloaded file and returns the executable's path, made 0755.
Result<std::filesystem::path> install_ffmpeg_archive(std::filesystem::path const& archive,
    std::filesystem::path const& ffmpeg_folder, std::string_view row_key, UnpackLimits const& limits = {});

// The first regular file named "ffmpeg" or "ffmpeg.exe" (ASCII case ignored) below root,
// depth first: a folder's files before its sub-folders, the sub-folder listed last first.
// Links are looked at, never followed: one is neither descended into nor returned.
std::optional<std::filesystem::path> find_ffmpeg_executable(std::filesystem::path const& root);

}
