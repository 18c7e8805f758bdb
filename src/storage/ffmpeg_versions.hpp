#pragma once
// The FFmpeg build catalogue table. Checked as a whole: a table missing any of its twelve
// columns is moved aside to ffmpeg_versions_legacy_<ms> and created anew, empty. Beside them,
// url_origin keeps where download_url came from (platform::Url's stored form), added in place
// when missing (migrations.hpp).

#include "platform/error.hpp"
#include "src/storage/schema.hpp"

#include <asio.hpp>
#include <array>
#include <string>
#include <string_view>

namespace ombrix::storage {

inline constexpr std::array<std::string_view, 12> ffmpeg_versions_required_columns {
    "row_key", "source", "os", "version", "published_at", "download_url",
    "arch", "updated_at", "local_path", "download_state", "installed", "is_active",
};

// The table work of the start-up step: create, check, rebuild, settle rows left
// `downloading` (the catalogue synchronisation follows separately).
Result<void> init_ffmpeg_versions(Pool& pool, Clock const& clock);

// A finished download: downloaded and installed, not active, with the executable's path.
Result<void> mark_ffmpeg_version_downloaded(Pool& pool, std::string_view row_key, std::string_view local_path,
    Clock const& clock);
asio::awaitable<Result<void>> mark_ffmpeg_version_downloaded(std::string row_key, std::string local_path);

}
