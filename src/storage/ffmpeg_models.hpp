#pragma once
// The model files table. It only grows: missing columns are added in place. The built-in
// models are upserted on every start, keeping each row's local state.

#include "platform/error.hpp"
#include "src/records/ffmpeg_records.hpp"
#include "src/storage/schema.hpp"

#include <array>
#include <asio.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::storage {

struct BuiltinModel {
    std::string_view id;
    std::string_view name;
    std::string_view slug;
    std::string_view model_type;
    std::string_view provider;
    std::string_view description;
    std::string_view version;
    std::string_view download_url;
    std::string_view homepage_url;
    std::string_view file_name;
    std::int64_t file_size;
    std::string_view command_hint;
};

extern std::array<BuiltinModel, 3> const builtin_models;

Result<void> seed_ffmpeg_models(Pool& pool, std::int64_t now);
Result<void> init_ffmpeg_models(Pool& pool, Clock const& clock);

// Installed first, then the newest change, then by name (byte order).
Result<std::vector<records::FfmpegModel>> list_ffmpeg_models(Pool& pool);
asio::awaitable<Result<std::vector<records::FfmpegModel>>> list_ffmpeg_models();

// A finished download: downloaded and installed, with the file's path.
Result<void> mark_model_downloaded(Pool& pool, std::string_view id, std::string_view local_path, Clock const& clock);
asio::awaitable<Result<void>> mark_model_downloaded(std::string id, std::string local_path);

}
