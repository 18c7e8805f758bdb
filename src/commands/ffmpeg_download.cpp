#include "src/commands/ffmpeg_download.hpp"

#include "framework/json/utf8.hpp"
#include "framework/log/log.hpp"
#include "framework/runtime/runtime.hpp"
#include "src/commands/key_set.hpp"
#include "src/records/log_targets.hpp"
#include "src/records/white_space.hpp"
#include "src/services/download.hpp"
#include "src/services/download_paths.hpp"
#include "src/services/ffmpeg_install.hpp"
#include "src/storage/ffmpeg_store.hpp"
#include "src/storage/ffmpeg_versions.hpp"

#include <algorithm>
#include <mutex>

namespace ombrix::commands {

namespace fs = std::filesystem;

namespace {

KeySet canceled_downloads;

// Rows whose download runs now: a second download of one would share its files and clear
// the cancel mark meant for the first.
KeySet running_downloads;

// Orders a cancel against the end of a download: either the download sees the mark at its
// last check, or the cancel finds the download already recording its build and leaves it,
// so the reply and the row always tell the same.
std::mutex settling;
KeySet recording_downloads;

// How long a cancel waits for the download it stops to let go of the row. The download asks
// for the mark between reads, at least once a second while it waits on the server, and
// between the blocks it unpacks.
constexpr std::chrono::milliseconds cancel_wait = std::chrono::seconds(10);

// A key carries the whole URL and whatever the catalogue row holds: the log shows its start.
std::string shown_key(std::string_view key)
{
    constexpr std::size_t shown = 160;
    if (key.size() <= shown)
        return std::string(key);
    return fmt::format("{}... ({} bytes)", json::to_valid_utf8(key.substr(0, shown)), key.size());
}

// A state that could not be written (a full disk, a row removed meanwhile) leaves the row
// as it was, most often downloading, while the page is told otherwise: the log keeps why.
void log_unwritten_state(std::string_view row_key, std::string_view state, Result<void> const& written)
{
    if (!written)
        log::error(records::commands_log_target, "[FFMPEG:DOWNLOAD] row_key={} state {} not written: {}",
            shown_key(row_key), state, written.error().message);
}

}

double download_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total)
{
    if (!total)
        return 0;
    if (*total == 0)
        return downloaded == 0 ? 0 : 100;
    return std::min(static_cast<double>(downloaded) * 100.0 / static_cast<double>(*total), 100.0);
}

bool is_download_canceled(std::string_view row_key)
{
    return canceled_downloads.contains(row_key);
}

void clear_download_cancel(std::string_view row_key)
{
    canceled_downloads.erase(row_key);
}

bool is_download_running(std::string_view row_key)
{
    return running_downloads.contains(row_key);
}

std::string download_canceled_error()
{
    return std::string(services::download_canceled_text);
}

std::string ffmpeg_download_file_name(records::FfmpegVersion const& row)
{
    if (row.download_url) {
        if (auto const name = services::url_file_name(*row.download_url); !name.empty())
            return services::sanitize_file_name(name);
    }
    return services::sanitize_file_name(
        fmt::format("ffmpeg-{}-{}-{}.bin", row.source, row.version, row.arch.value_or("unknown")));
}

fs::path row_download_folder(fs::path const& ffmpeg_folder, std::string_view row_key)
{
    return ffmpeg_folder / "downloads" / services::keyed_dir_name(row_key);
}

Result<std::string> download_ffmpeg_archive_blocking(framework::AppHandle app, records::FfmpegVersion row,
    platform::Url url, std::string row_key, services::UnpackLimits limits)
{
    // Before any name is made from the key, which holds the URL.
    TRY_VOID(services::check_download_url(url));
    auto const ffmpeg_folder = TRY(services::download_dir("ffmpeg"));
    auto const folder = row_download_folder(ffmpeg_folder, row_key);
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return std::unexpected(from_error_code(folder.string(), error));
    auto const file = folder / ffmpeg_download_file_name(row);

    auto progress = records::FfmpegDownloadProgress { .row_key = row_key, .status = "downloading" };
    auto const cancelled = [&] { return is_download_canceled(row_key); };
    services::DownloadRequest request {
        .url = std::move(url),
        .destination = file,
        .is_cancelled = cancelled,
        // A body of unknown length is held to what its unpacking may reach.
        .max_unannounced_bytes = limits.max_bytes,
    };
    report_progress(request, app, ffmpeg_download_progress_event, progress, ProgressPace::percent_steps);
    auto const done = TRY(services::download_file(request));
    report_completed(app, ffmpeg_download_progress_event, progress, done.downloaded);
    // A listener may have seen "completed" and still asked to stop.
    if (is_download_canceled(row_key)) {
        fs::remove(file, error);
        return make_error(Code::cancelled, download_canceled_error());
    }

    limits.is_cancelled = cancelled;
    limits.cancelled_text = services::download_canceled_text;
    auto const executable = services::install_ffmpeg_archive(file, ffmpeg_folder, row_key, limits);
    // An archive that did not install is of no use, and it may be what fills the disk.
    if (!executable)
        fs::remove(file, error);
    if (!executable)
        return std::unexpected(executable.error());
    return json::to_valid_utf8(executable->string());
}

// g++ 12 pairs asio's recycled frame allocation with the sized delete of another frame when it
// inlines the awaited coroutines here; both go through asio's own allocator.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<std::string>> download_ffmpeg_version(framework::AppHandle app, std::string row_key)
{
    // A mark no download held is left by a cancel of a row at rest and stops nothing; one
    // made from here on is this download's, however early it comes. A running download's
    // mark is its own: that download clears it when it ends.
    if (!is_download_running(row_key))
        clear_download_cancel(row_key);
    auto found = co_await storage::get_ffmpeg_version(row_key);
    CO_TRY(found);
    if (!*found)
        co_return make_error(Code::not_found, "ffmpeg version not found");
    auto row = std::move(**found);
    if (!row.download_url)
        co_return make_error(Code::invalid_argument, "download_url is empty");
    // With where it came from: a URL a remote catalogue named never reaches this host.
    auto stored_url = co_await storage::get_ffmpeg_version_url(row_key);
    CO_TRY(stored_url);
    auto url = stored_url->value_or(platform::Url::restored(*row.download_url, std::nullopt));

    std::optional<KeyClaim> claim;
    claim.emplace(running_downloads, row_key);
    // A download that was cancelled lets go of the row within about a second, wherever it
    // is: a Download right after the cancel waits for that rather than be refused. The
    // bound keeps a stuck one from holding this one for ever.
    if (!claim->held() && is_download_canceled(row_key)) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 3000 && !claim->held(); ++i) {
            timer.expires_after(std::chrono::milliseconds(10));
            std::error_code ignored;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            claim.reset();
            claim.emplace(running_downloads, row_key);
        }
    }
    if (!claim->held())
        co_return make_error(Code::denied, "download already in progress");
    auto marked = co_await storage::set_ffmpeg_download_state(row_key, "downloading");
    CO_TRY(marked);

    auto file_name = ffmpeg_download_file_name(row);
    auto work = [app, row = std::move(row), url = std::move(url), row_key]() -> Result<Result<std::string>> {
        return Result<Result<std::string>>(std::in_place, download_ffmpeg_archive_blocking(app, row, url, row_key));
    };
    auto joined = co_await framework::join_blocking("download_ffmpeg_version", std::move(work));
    // A job that threw has ended as well: its row is settled as failed, never left downloading.
    Result<std::string> outcome = joined ? std::move(*joined) : Result<std::string>(std::unexpected(std::move(joined).error()));
    auto settled = co_await settle_ffmpeg_download(std::move(row_key), std::move(file_name), std::move(outcome));
    co_return settled;
}
#pragma GCC diagnostic pop

asio::awaitable<Result<std::string>> settle_ffmpeg_download(std::string row_key, std::string file_name,
    Result<std::string> outcome)
{
    if (!outcome) {
        // By the code, as the page decides it: a text may name "cancel" for other reasons
        // (a host cancel.example).
        bool const cancelled = outcome.error().code == Code::cancelled;
        auto const state = cancelled ? "not_downloaded" : "failed";
        auto settled = co_await storage::set_ffmpeg_download_state(row_key, state);
        log_unwritten_state(row_key, state, settled);
        clear_download_cancel(row_key);
        // The page knows a cancel by this one text, whichever step was stopped.
        if (cancelled)
            co_return make_error(Code::cancelled, download_canceled_error());
        co_return std::unexpected(std::move(outcome).error());
    }
    bool late_cancel = false;
    {
        std::lock_guard lock(settling);
        late_cancel = is_download_canceled(row_key);
        if (!late_cancel)
            recording_downloads.insert(row_key);
    }
    if (late_cancel) {
        // Cancelled once the build was in place: it goes, as any cancelled download's files,
        // the downloaded file with what was unpacked from it.
        if (auto const ffmpeg_folder = services::download_dir("ffmpeg")) {
            (void)services::remove_tree(services::extraction_folder(*ffmpeg_folder, row_key));
            std::error_code ignored;
            fs::remove(row_download_folder(*ffmpeg_folder, row_key) / file_name, ignored);
        }
        auto settled = co_await storage::set_ffmpeg_download_state(row_key, "not_downloaded");
        log_unwritten_state(row_key, "not_downloaded", settled);
        clear_download_cancel(row_key);
        co_return make_error(Code::cancelled, download_canceled_error());
    }
    auto recorded = co_await storage::mark_ffmpeg_version_downloaded(row_key, *outcome);
    recording_downloads.erase(row_key);
    log_unwritten_state(row_key, "downloaded", recorded);
    CO_TRY(recorded);
    clear_download_cancel(row_key);
    co_return std::move(*outcome);
}

asio::awaitable<Result<std::monostate>> cancel_ffmpeg_download(std::string row_key)
{
    auto cancelled = co_await cancel_ffmpeg_download_within(std::move(row_key), cancel_wait);
    co_return cancelled;
}

asio::awaitable<Result<std::monostate>> cancel_ffmpeg_download_within(std::string row_key, std::chrono::milliseconds wait)
{
    std::string key(records::trim_white_space(row_key));
    if (key.empty())
        co_return make_error(Code::invalid_argument, "row_key is required");
    bool too_late = false;
    {
        std::lock_guard lock(settling);
        // The download is recording its build and answers with its path.
        too_late = recording_downloads.contains(key);
        if (!too_late)
            canceled_downloads.insert(key);
    }
    // The download recording its build answers with its path and leaves the row downloaded.
    if (!too_late) {
        auto reset = co_await storage::set_ffmpeg_download_state(key, "not_downloaded");
        CO_TRY(reset);
    }
    // Ok says the row is free, however the download ends: one of it that still runs has let
    // go of it, so a Download after the Cancel is never refused as one in progress.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto const until = std::chrono::steady_clock::now() + wait;
    while (is_download_running(key)) {
        if (std::chrono::steady_clock::now() >= until)
            co_return make_error(Code::timed_out,
                fmt::format("the download did not stop within {} s; it is still running", wait.count() / 1000.0));
        timer.expires_after(std::chrono::milliseconds(10));
        std::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return std::monostate {};
}

}
