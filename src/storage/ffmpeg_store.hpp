#pragma once
// Lookups and state changes of single rows of `ffmpeg_versions` and `ffmpeg_models`.
// Keys are bound exactly as given; a writer that matches no row fails with the table's
// not-found text, a reader returns no record.

#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "platform/time.hpp"
#include "src/records/ffmpeg_records.hpp"
#include "src/storage/pool.hpp"
#include "src/storage/schema.hpp"

#include <asio.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::storage {

// One of downloading, downloaded, failed, not_downloaded after trimming Unicode white
// space and folding ASCII case; none for any other text.
std::optional<std::string_view> normalize_download_state(std::string_view state);

Result<std::optional<records::FfmpegVersion>> get_ffmpeg_version(Pool& pool, std::string_view row_key);
// Installed exactly when downloaded; never active; local_path untouched.
Result<void> set_ffmpeg_download_state(Pool& pool, std::string_view row_key, std::string_view state, Clock const& clock);
// In one transaction: every installed build inactive, then this one installed, active and
// downloaded. An unknown key rolls back, so the previous active build stays active.
Result<void> activate_ffmpeg_version_row(Pool& pool, std::string_view row_key, Clock const& clock);

Result<std::optional<records::FfmpegModel>> get_model(Pool& pool, std::string_view id);
// Installed exactly when downloaded; not_downloaded also clears local_path.
Result<void> set_model_download_state(Pool& pool, std::string_view id, std::string_view state, Clock const& clock);

// The same on the shared pool, run on the blocking pool.
asio::awaitable<Result<std::optional<records::FfmpegVersion>>> get_ffmpeg_version(std::string row_key);
// The row's download URL with where it came from; none for a row without one.
Result<std::optional<platform::Url>> get_ffmpeg_version_url(Pool& pool, std::string_view row_key);
asio::awaitable<Result<std::optional<platform::Url>>> get_ffmpeg_version_url(std::string row_key);
asio::awaitable<Result<void>> set_ffmpeg_download_state(std::string row_key, std::string state);
asio::awaitable<Result<void>> activate_ffmpeg_version_row(std::string row_key);
asio::awaitable<Result<std::optional<records::FfmpegModel>>> get_model(std::string id);
asio::awaitable<Result<void>> set_model_download_state(std::string id, std::string state);

}
