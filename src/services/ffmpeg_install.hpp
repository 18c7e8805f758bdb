#pragma once
// Turns a downloaded build into one runnable FFmpeg executable below the FFmpeg folder.
//
//   <ffmpeg folder>/extracted/<keyed_dir_name(row key)>/   the row's extraction folder
//
// emptied and re-created by every installation of that row, and removed when one fails.
// A bare executable (what runs here, by platform/elf.hpp's one answer) is moved into it; an
// archive is unpacked into it and searched. Either is kept only once it has started and
// answered.

#include "platform/error.hpp"
#include "src/services/archive_extract.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace ombrix::services {

std::filesystem::path extraction_folder(std::filesystem::path const& ffmpeg_folder, std::string_view row_key);

// Installs the downloaded file and returns the executable's path, made 0755, once it has
// answered -version (services::version_answer); one that does not is refused with its words.
Result<std::filesystem::path> install_ffmpeg_archive(std::filesystem::path const& archive,
    std::filesystem::path const& ffmpeg_folder, std::string_view row_key, UnpackLimits const& limits = {});

inline constexpr std::string_view executable_not_found_text = "ffmpeg executable not found after extraction";

// The first regular file named "ffmpeg" in any ASCII case below root that is a program
// this machine runs (an ELF file of its class and machine, or a script whose interpreter is
// here), searched over the whole tree, depth first: a folder's files before its
// sub-folders, the sub-folder listed last first, and inside one folder the exact spelling
// "ffmpeg" before the others. A file of that name that does not run here, or one named
// "ffmpeg.exe", is passed over and, when nothing is found, named in the error after
// executable_not_found_text. Links are looked at, never followed: one is neither descended
// into nor returned.
Result<std::filesystem::path> find_ffmpeg_executable(std::filesystem::path const& root);

}
