#pragma once
// The FFmpeg build catalogue table. Checked as a whole: a table missing any of its twelve
// columns is moved aside to ffmpeg_versions_legacy_<ms> and created anew, empty.

#include "platform/error.hpp"
#include "src/storage/schema.hpp"

#include <array>
#include <string_view>

namespace ombrix::storage {

inline constexpr std::array<std::string_view, 12> ffmpeg_versions_required_columns {
    "row_key", "source", "os", "version", "published_at", "download_url",
    "arch", "updated_at", "local_path", "download_state", "installed", "is_active",
};

// The table work of the start-up step: create, check, rebuild, settle rows left
// `downloading` (the catalogue synchronisation follows separately).
Result<void> init_ffmpeg_versions(Pool& pool, Clock const& clock);

}
