#pragma once
// Downloading a catalogue build: progress events, cooperative cancellation, installation
// and the row's final state.

#include "framework/app/app_handle.hpp"
#include "framework/json/record.hpp"
#include "framework/json/writer.hpp"
#include "platform/error.hpp"
#include "src/records/ffmpeg_records.hpp"
#include "src/services/archive_extract.hpp"
#include "src/services/download.hpp"

#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ombrix::commands {

inline constexpr std::string_view ffmpeg_download_progress_event = "ffmpeg-download-progress";

// min(downloaded * 100 / total, 100) with a known total, else 0; a total of 0 is 100.
double download_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total);

// Keeps a progress payload (a build's or a model's) up to date from the transfer and emits
// it on the head and after each chunk. The app and the payload must outlive the transfer.
template<typename Progress>
void report_progress(services::DownloadRequest& request, framework::AppHandle const& app, std::string_view event,
    Progress& progress)
{
    request.on_head = [&app, event, &progress](services::DownloadHead const& head) {
        progress.total = head.total;
        app.emit_json_text(event, json::to_json(progress));
    };
    request.on_chunk = [&app, event, &progress](services::DownloadProgress const& chunk) {
        progress.downloaded = chunk.downloaded;
        progress.percent = download_percent(chunk.downloaded, progress.total);
        app.emit_json_text(event, json::to_json(progress));
    };
}

// The last event of a transfer that has all its bytes.
template<typename Progress>
void report_completed(framework::AppHandle const& app, std::string_view event, Progress& progress,
    std::uint64_t downloaded)
{
    progress.downloaded = downloaded;
    progress.percent = 100;
    progress.status = "completed";
    app.emit_json_text(event, json::to_json(progress));
}

// The process-wide marks of downloads asked to stop.
bool is_download_canceled(std::string_view row_key);
void clear_download_cancel(std::string_view row_key);
std::string download_canceled_error();

// The last segment of the download URL without its query, sanitised; else a name made
// of the row's source, version and arch.
std::string ffmpeg_download_file_name(records::FfmpegVersion const& row);

// Where one row's downloads land: a folder of its own below the FFmpeg folder, so that
// two rows whose URLs end in the same name never share a file.
std::filesystem::path row_download_folder(std::filesystem::path const& ffmpeg_folder, std::string_view row_key);

// The blocking download and installation of one row; the path of its executable.
Result<std::string> download_ffmpeg_archive_blocking(framework::AppHandle app, records::FfmpegVersion row,
    std::string url, std::string row_key, services::UnpackLimits limits = {});

asio::awaitable<Result<std::string>> download_ffmpeg_version(framework::AppHandle app, std::string row_key);
asio::awaitable<Result<std::monostate>> cancel_ffmpeg_download(std::string row_key);

}
