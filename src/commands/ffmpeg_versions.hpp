#pragma once
// The catalogue commands: refreshing it from the server and listing its rows a page at a time.

#include "platform/error.hpp"
#include "src/records/ffmpeg_records.hpp"

#include <asio.hpp>
#include <optional>

namespace ombrix::commands {

asio::awaitable<Result<records::FfmpegRefreshResult>> refresh_ffmpeg_versions();

// Absent fields: no OS condition, this build's architecture, no keyword, 20 rows from 0.
asio::awaitable<Result<records::FfmpegVersionPage>> list_ffmpeg_versions(std::optional<records::FfmpegVersionQuery> query);

}
