/*
 * Both commands are coroutines that hand the work to the service or storage layer and pass its
 * error on as a Result. The refresh turns the sync outcome into the record for the page, while the
 * listing first settles the absent query fields.
 */
#include "src/commands/ffmpeg_versions.hpp"

#include "src/services/catalogue_sync.hpp"
#include "src/storage/ffmpeg_catalogue.hpp"

namespace ombrix::commands {

asio::awaitable<Result<records::FfmpegRefreshResult>> refresh_ffmpeg_versions()
{
    auto outcome = co_await services::sync_ffmpeg_versions_from_backend();
    CO_TRY(outcome);
    co_return services::refresh_result(*outcome);
}

asio::awaitable<Result<records::FfmpegVersionPage>> list_ffmpeg_versions(std::optional<records::FfmpegVersionQuery> query)
{
    // An absent query acts like one with no fields set. An arch that is present but empty is
    // passed on as given, and the limit is clamped even when it is the default 20.
    auto fields = std::move(query).value_or(records::FfmpegVersionQuery {});
    storage::VersionListing listing {
        .os = std::move(fields.os),
        .arch = fields.arch ? std::move(fields.arch) : std::optional<std::string>(services::current_arch_name()),
        .keyword = std::move(fields.keyword),
        .limit = storage::clamp_page_limit(fields.limit.value_or(20)),
        .offset = fields.offset.value_or(0),
    };
    auto page = co_await storage::list_ffmpeg_versions_page(std::move(listing));
    co_return page;
}

}
