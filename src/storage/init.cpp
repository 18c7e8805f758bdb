#include "src/storage/init.hpp"

#include "framework/log/log.hpp"
#include "platform/time.hpp"
#include "src/records/log_targets.hpp"
#include "src/storage/db.hpp"
#include "src/storage/favorite_commands.hpp"
#include "src/storage/ffmpeg_models.hpp"
#include "src/storage/ffmpeg_versions.hpp"
#include "src/storage/media_queue.hpp"
#include "src/storage/task_history.hpp"
#include "src/storage/updater_guard.hpp"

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
        { "task_history", [&](Pool& pool) { return init_task_history(pool, clock); } },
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
        log::info(records::app_log_target, "Marked {} stale tasks as interrupted", *repaired);
    co_return Result<void> {};
}

}
