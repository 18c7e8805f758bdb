#pragma once
// The statements on `ffmpeg_versions` behind the installed list, the system row and the
// reset of a build.

#include "platform/error.hpp"
#include "src/records/ffmpeg_records.hpp"
#include "src/storage/pool.hpp"
#include "src/storage/schema.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace ombrix::storage {

// Installed rows, active first, then the newest, then by version text (descending).
Result<std::vector<records::FfmpegVersion>> list_installed_ffmpeg_versions(Pool& pool);

struct SystemRowValues {
    std::string_view row_key;
    std::string_view os;
    std::string_view version;
    std::string_view arch;
    std::string_view local_path;
    std::int64_t updated_at;
};

// Inserts the system row, or refreshes what the probe found in it; its published_at,
// download_url and is_active are never changed.
Result<void> upsert_system_ffmpeg_row(Pool& pool, SystemRowValues const& values);
Result<void> delete_ffmpeg_version_row(Pool& pool, std::string_view row_key);

// Back to not downloaded, neither installed nor active; local_path stays.
Result<void> reset_ffmpeg_version_row(Pool& pool, std::string_view row_key, Clock const& clock);

}
