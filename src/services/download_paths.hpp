#pragma once
// Where downloads go and how outside texts become file and folder names.

#include "platform/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace ombrix::services {

// <local application-data>/ombrix/<sub_folder>, created with its parents. When the data
// folder cannot be resolved, <temporary folder>/ombrix-<uid>/<sub_folder>, which must be
// ours alone: the temporary folder is shared and what lands here is run.
Result<std::filesystem::path> download_dir(std::string_view sub_folder);

// One name component: every character (not byte) other than an ASCII letter, digit, "-",
// "." or "_" becomes one "_". "", "." and ".." give the fallback.
std::string sanitize_name(std::string_view text, std::string_view fallback);

// The text after a URL's last "/", without its query: the file name the URL suggests, not
// yet sanitised.
std::string_view url_file_name(std::string_view url);

inline std::string sanitize_file_name(std::string_view text) { return sanitize_name(text, "ffmpeg_download.bin"); }
inline std::string sanitize_dir_name(std::string_view text) { return sanitize_name(text, "ffmpeg"); }

// A folder name of bounded length that still tells keys apart: at most 100 characters of
// sanitize_dir_name(key), "-", and the first 16 hex digits of the key's SHA-256.
std::string keyed_dir_name(std::string_view key);

}
