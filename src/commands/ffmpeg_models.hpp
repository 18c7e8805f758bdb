#pragma once
// The model files that some FFmpeg filters need: the list, a download with progress events,
// and removal.
//
// A model lives in its own folder below the models folder, named after its slug. Downloads
// write a part file and rename it into place, so a failed one leaves an earlier good file
// as it was. Removal touches nothing outside the models folder and never a sibling model's
// file: models whose slugs sanitise alike share a folder.

#include "framework/app/app_handle.hpp"
#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "src/records/ffmpeg_records.hpp"

#include <asio.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ombrix::commands {

inline constexpr std::string_view model_download_progress_event = "ffmpeg-model-download-progress";
// A model whose download runs is neither downloaded a second time nor removed.
inline constexpr std::string_view model_download_in_progress_text = "model download in progress";

// The trimmed file_name; else the URL's last segment without its query; else
// "<slug>-model.bin"; each sanitised.
std::string model_download_file_name(records::FfmpegModel const& model);

std::filesystem::path model_folder(std::filesystem::path const& models_folder, std::string_view slug);

// The blocking download of one model into its folder; the full path of the file.
Result<std::string> download_model_blocking(framework::AppHandle app, records::FfmpegModel model, platform::Url url,
    std::string id);

// Removes the model's stored file when it lies strictly inside the models folder, then the
// model's own folder when nothing else is left in it. A stored path anywhere else, or one
// that names nothing, removes nothing and is no failure.
Result<void> remove_model_files(std::filesystem::path const& models_folder, records::FfmpegModel const& model);

asio::awaitable<Result<std::vector<records::FfmpegModel>>> list_ffmpeg_models();
asio::awaitable<Result<std::string>> download_ffmpeg_model(framework::AppHandle app, std::string id);
asio::awaitable<Result<std::monostate>> delete_ffmpeg_model(std::string id);

}
