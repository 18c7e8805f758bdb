#pragma once
// One build of a catalogue and the rules that turn it into an `ffmpeg_versions` row: the
// row key and the architecture names. The catalogue and its storage share them.

#include <optional>
#include <string>
#include <string_view>

namespace ombrix::records {

// The key of the reserved row the machine's own FFmpeg is listed under.
inline constexpr std::string_view system_ffmpeg_row_key = "__system_ffmpeg__";

// One build of a catalogue, as the synchronisation receives it.
struct FfmpegSourceEntry {
    std::string source {};
    std::string os {};
    std::string version {};
    std::optional<std::string> published_at {};
    std::optional<std::string> download_url {};
    std::optional<std::string> arch {};
    // Where download_url came from, as platform::Url keeps it beside a stored URL: "own" for the
    // program's built-in entries, else the origin of the reply that named it.
    std::string url_origin { "own" };

    bool operator==(FfmpegSourceEntry const&) const = default;
};

// source|os|version|arch|download_url, an absent part as empty text.
std::string ffmpeg_source_row_key(FfmpegSourceEntry const& entry);

// ASCII letters folded, then amd64 and x64 as x86_64 and aarch64 as arm64; any other text
// is kept (folded). The same table serves server rows and the listing's filter.
std::string normalize_arch(std::string_view arch);

}
