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

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cmath>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ombrix::commands {

inline constexpr std::string_view ffmpeg_download_progress_event = "ffmpeg-download-progress";

// min(downloaded * 100 / total, 100) with a known total, else 0; a total of 0 is 100.
double download_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total);

// How often progress goes out: after every chunk, or each time the whole percent moves on
// by a step. The page shows the whole percent only, and each event carries the row's key,
// which a catalogue row may make long; the step grows with the event's size so that the
// events of one download carry at most about progress_event_budget bytes together.
enum class ProgressPace { every_chunk, percent_steps };
inline constexpr std::size_t progress_event_budget = 1 << 20;

// Keeps a progress payload (a build's or a model's) up to date from the transfer and emits
// it on the head and after each chunk, or each step. The app and the payload must outlive
// the transfer.
template<typename Progress>
void report_progress(services::DownloadRequest& request, framework::AppHandle const& app, std::string_view event,
    Progress& progress, ProgressPace pace = ProgressPace::every_chunk)
{
    struct Steps {
        double step { 1 };
        double next { 1 };
    };
    auto steps = std::make_shared<Steps>();
    request.on_head = [&app, event, &progress, pace, steps](services::DownloadHead const& head) {
        progress.total = head.total;
        auto text = json::to_json(progress);
        if (pace == ProgressPace::percent_steps) {
            auto const size = text.size() + 64; // room for the counts to grow
            steps->step = double(std::clamp<std::size_t>((size * 100 + progress_event_budget - 1) / progress_event_budget, 1, 100));
            steps->next = steps->step;
        }
        app.emit_json_text(event, std::move(text));
    };
    request.on_chunk = [&app, event, &progress, pace, steps](services::DownloadProgress const& chunk) {
        progress.downloaded = chunk.downloaded;
        progress.percent = download_percent(chunk.downloaded, progress.total);
        if (pace == ProgressPace::percent_steps) {
            if (progress.percent < steps->next)
                return;
            steps->next = (std::floor(progress.percent / steps->step) + 1) * steps->step;
        }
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
// Whether a download of the row holds it now (a second one would be refused).
bool is_download_running(std::string_view row_key);

// The last segment of the download URL without its query, sanitised; else a name made
// of the row's source, version and arch.
std::string ffmpeg_download_file_name(records::FfmpegVersion const& row);

// Where one row's downloads land: a folder of its own below the FFmpeg folder, so that
// two rows whose URLs end in the same name never share a file.
std::filesystem::path row_download_folder(std::filesystem::path const& ffmpeg_folder, std::string_view row_key);

// The blocking download and installation of one row; the path of its executable.
Result<std::string> download_ffmpeg_archive_blocking(framework::AppHandle app, records::FfmpegVersion row,
    platform::Url url, std::string row_key, services::UnpackLimits limits = {});

asio::awaitable<Result<std::string>> download_ffmpeg_version(framework::AppHandle app, std::string row_key);

// The command's last step: the row's final state from the job's outcome (the path of the
// executable, or the job's error), with a cancel that came once the job had ended. A
// cancelled download leaves none of its files: file_name is the downloaded file's name
// in the row's download folder.
asio::awaitable<Result<std::string>> settle_ffmpeg_download(std::string row_key, std::string file_name,
    Result<std::string> outcome);

// Marks the row's download to stop and resets the row; answers once no download holds the
// row, or fails when one still does after wait (10 s for the command).
asio::awaitable<Result<std::monostate>> cancel_ffmpeg_download(std::string row_key);
asio::awaitable<Result<std::monostate>> cancel_ffmpeg_download_within(std::string row_key, std::chrono::milliseconds wait);

}
