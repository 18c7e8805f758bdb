/*
 * Builds row keys and folds architecture names; the two steps are independent.
 */
#include "src/records/ffmpeg_source.hpp"

#include "platform/ascii.hpp"

#include <fmt/format.h>

namespace ombrix::records {

std::string ffmpeg_source_row_key(FfmpegSourceEntry const& entry)
{
    // The arch goes in as given, so "amd64" and "x86_64" yield different keys unless normalized
    // beforehand.
    return fmt::format("{}|{}|{}|{}|{}", entry.source, entry.os, entry.version, entry.arch.value_or(""),
        entry.download_url.value_or(""));
}

std::string normalize_arch(std::string_view arch)
{
    auto folded = platform::ascii_lower(arch);
    if (folded == "amd64" || folded == "x64")
        return "x86_64";
    if (folded == "aarch64")
        return "arm64";
    return folded;
}

}
