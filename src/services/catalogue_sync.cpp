#include "src/services/catalogue_sync.hpp"

#include "src/storage/ffmpeg_catalogue.hpp"

#include <fmt/format.h>

namespace ombrix::services {

asio::awaitable<Result<FfmpegSyncOutcome>> sync_ffmpeg_versions_from_backend(CatalogueFetchOptions options)
{
    // The fetch is over before a connection is taken. A named argument: g++ 12 mishandles
    // temporaries inside co_await.
    std::string os(running_os_name());
    auto fetched = co_await fetch_backend_ffmpeg_sources(std::move(os), options);
    FfmpegSyncOutcome outcome;
    std::vector<records::FfmpegSourceEntry> entries;
    if (fetched) {
        entries = std::move(*fetched);
        outcome.message = "ffmpeg versions synced from backend";
        outcome.from_backend = true;
    } else if (fetched.error().code == Code::timed_out) {
        // Our budget ran out, not the server: it may be merely slow, so a catalogue taken
        // from it earlier stays rather than flip to the built-in one and back at every start.
        // A table without a catalogue still gets the built-in one.
        auto kept = co_await storage::has_catalogue_rows();
        CO_TRY(kept);
        if (*kept) {
            outcome.message = fmt::format("backend sync failed ({}), catalogue kept", fetched.error().message);
            co_return outcome;
        }
        entries = build_ffmpeg_sources();
        outcome.message = fmt::format("backend sync failed ({}), fallback to built-in sources", fetched.error().message);
    } else {
        entries = build_ffmpeg_sources();
        outcome.message = fmt::format("backend sync failed ({}), fallback to built-in sources", fetched.error().message);
    }

    auto written = co_await storage::write_ffmpeg_catalogue(std::move(entries));
    CO_TRY(written);
    outcome.fetched = written->fetched;
    outcome.updated = written->updated;
    outcome.removed = written->removed;
    co_return outcome;
}

records::FfmpegRefreshResult refresh_result(FfmpegSyncOutcome const& outcome)
{
    return records::FfmpegRefreshResult {
        .os = std::string(running_os_name()),
        .source = outcome.from_backend ? "backend" : "builtin",
        .fetched = outcome.fetched,
        .updated = outcome.updated,
        .message = fmt::format("{} (removed={})", outcome.message, outcome.removed),
    };
}

}
