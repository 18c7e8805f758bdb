#include "src/storage/init.hpp"

#include "framework/log/log.hpp"
#include "framework/runtime/shutdown.hpp"
#include "platform/time.hpp"
#include "src/services/catalogue_sync.hpp"
#include "src/storage/db.hpp"
#include "src/storage/favorite_commands.hpp"
#include "src/storage/ffmpeg_models.hpp"
#include "src/storage/ffmpeg_versions.hpp"
#include "src/storage/media_queue.hpp"
#include "src/storage/task_history.hpp"
#include "src/storage/updater_guard.hpp"

#include <cstdio>
#include <cstdlib>

namespace ombrix::storage {

namespace {

Error step_failed(std::string_view step, Error const& error)
{
    return Error { error.code, fmt::format("failed to init {}: {}", step, error.message) };
}

}

asio::awaitable<Result<void>> run_storage_init(StorageInit init)
{
    Clock const clock = init.clock ? init.clock : Clock(now_ms);

    // Two awaits in one conditional expression miscompile with g++ 12 (double free).
    Result<void> opened;
    if (init.target)
        opened = co_await init_database(std::move(*init.target), init.pool);
    else
        opened = co_await init_database();
    if (!opened)
        co_return std::unexpected(step_failed("db", opened.error()));

    // Each table step takes the pool through db_pool(); it has been published above, so
    // commands may use it while the later steps still run.
    struct Step {
        std::string_view name;
        std::function<Result<void>(Pool&)> run;
    };
    Step const table_steps[] = {
        { "media_queue", [&](Pool& pool) { return init_media_queue(pool, clock); } },
        { "task_history", [&](Pool& pool) { return init_task_history(pool); } },
        { "updater_guard", [&](Pool& pool) { return init_updater_guard(pool, clock); } },
        { "ffmpeg_versions", [&](Pool& pool) { return init_ffmpeg_versions(pool, clock); } },
    };
    for (auto const& step : table_steps) {
        auto pool = co_await db_pool();
        auto done = step.run(*pool);
        if (!done)
            co_return std::unexpected(step_failed(step.name, done.error()));
    }

    if (init.sync_catalogue)
        co_await init.sync_catalogue();

    Step const later_steps[] = {
        { "ffmpeg_models", [&](Pool& pool) { return init_ffmpeg_models(pool, clock); } },
        { "favorite_commands", [&](Pool& pool) { return init_favorite_commands(pool, clock); } },
    };
    for (auto const& step : later_steps) {
        auto pool = co_await db_pool();
        auto done = step.run(*pool);
        if (!done)
            co_return std::unexpected(step_failed(step.name, done.error()));
    }

    auto pool = co_await db_pool();
    auto repaired = mark_stale_tasks_interrupted(*pool, stale_task_age_ms, clock());
    if (repaired && *repaired > 0)
        log::info("ombrix_lib", "Marked {} stale tasks as interrupted", *repaired);
    co_return Result<void> {};
}

asio::awaitable<void> sync_catalogue_at_start()
{
    // The window waits for this: a server or resolver that does not answer may hold it up
    // for the budget only, then the built-in catalogue is written as for a server that is
    // down. A refresh from the page keeps the full limits.
    services::CatalogueFetchOptions options;
    options.budget = catalogue_budget_at_start;
    // A database error here only leaves the catalogue as it was; start-up goes on.
    auto outcome = co_await services::sync_ffmpeg_versions_from_backend(options);
    (void)outcome;
}

asio::awaitable<void> init_storage()
{
    auto done = co_await run_storage_init({ .target = std::nullopt, .pool = {}, .sync_catalogue = sync_catalogue_at_start, .clock = {} });
    if (done)
        co_return;
    log::error("ombrix_lib", "{}", done.error().message);
    std::fprintf(stderr, "%s\n", done.error().message.c_str());
    // Start-up cannot go on without its database.
    framework::end_process(1);
}

}
