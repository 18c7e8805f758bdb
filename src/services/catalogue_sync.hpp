#pragma once
// Keeps `ffmpeg_versions` in step with the catalogue: the server's list when it yields
// one, else the built-in entries; then the rows neither names are pruned, all in one
// transaction. When the fetch's budget (not the server) ended it, a table that holds a
// catalogue is left as it is. Only a database error fails a run; the network only decides
// which list is written.

#include "platform/error.hpp"
#include "src/records/ffmpeg_records.hpp"
#include "src/services/ffmpeg_sources.hpp"

#include <asio.hpp>
#include <cstdint>
#include <string>

namespace ombrix::services {

struct FfmpegSyncOutcome {
    std::string message {};
    std::uint64_t fetched { 0 };
    std::uint64_t updated { 0 };
    std::uint64_t removed { 0 };
    bool from_backend { false };
};

asio::awaitable<Result<FfmpegSyncOutcome>> sync_ffmpeg_versions_from_backend(CatalogueFetchOptions options = {});

// What the refresh command answers for an outcome.
records::FfmpegRefreshResult refresh_result(FfmpegSyncOutcome const& outcome);

}
