#pragma once
// Unpacking downloaded archives. libarchive decodes; this code decides every path that
// is written: an entry whose name is absolute, carries a drive or climbs out of the
// destination is skipped, links are never created, nothing is written through a link,
// and no permission bit of the archive is applied (files 0644, folders 0755).

#include "platform/error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::services {

enum class ArchiveFormat { zip, tar_xz, tar_gz, seven_zip };

// What one archive may unpack to, so that a small hostile file cannot fill the disk or
// leave a tree too deep to remove; and when to stop unpacking early.
struct UnpackLimits {
    // A build is one executable with a few libraries and documents.
    std::uint64_t max_bytes { 1ull << 30 };
    std::uint64_t max_entries { 100'000 };
    std::size_t max_name_bytes { 4096 };
    std::size_t max_depth { 64 };
    // Asked before each entry and each block written; true ends the unpacking with
    // cancelled_text.
    std::function<bool()> is_cancelled {};
    std::string_view cancelled_text { "unpacking canceled" };
};

// The components an entry name is written under ("/" and "\" both separate, "." is
// dropped, ".." climbs within the name, bytes that are not UTF-8 become U+FFFD so that
// the written name is the one reported); none for a name that must be skipped.
std::optional<std::vector<std::string>> entry_components(std::string_view name);

// Unpacks every file and folder entry below destination, an existing folder. Entries
// written before a failure stay. An entry name longer or deeper than the limits fails
// the whole archive.
Result<void> unpack_archive(std::filesystem::path const& archive, ArchiveFormat format,
    std::filesystem::path const& destination, UnpackLimits const& limits = {});

// Removes path with everything below it; nothing there is no error. Links are removed,
// never followed, and the descent holds a few descriptors whatever the depth.
Result<void> remove_tree(std::filesystem::path const& path);

// The first gzip member of archive, decoded into destination / output_name.
Result<std::filesystem::path> gunzip_file(std::filesystem::path const& archive,
    std::filesystem::path const& destination, std::string_view output_name, UnpackLimits const& limits = {});

}
