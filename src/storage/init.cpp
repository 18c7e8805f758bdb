#include "src/storage/init.hpp"

#include "framework/log/log.hpp"
#include "platform/fd.hpp"
#include "platform/time.hpp"
#include "src/records/log_targets.hpp"
#include "src/storage/db.hpp"
#include "src/storage/favorite_commands.hpp"
#include "src/storage/ffmpeg_models.hpp"
#include "src/storage/ffmpeg_versions.hpp"
#include "src/storage/media_queue.hpp"
#include "src/storage/task_history.hpp"
#include "src/storage/updater_guard.hpp"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>

namespace ombrix::storage {

namespace {

Error step_failed(std::string_view step, Error const& error)
{
    return Error { error.code, fmt::format("failed to init {}: {}", step, error.message) };
}

}

namespace {

// Each program on a database file holds a shared lock on a file beside it for its life; the
// kernel lets it go however the program ends. One that can take the lock whole is alone on
// the database, so a row still "processing" is no live run of another instance (one in
// another network namespace, or a start that could not reach the running one).
class InstanceLock {
public:
    // Runs repair while no other program holds the lock, and says whether it ran.
    template<typename Repair>
    bool repair_if_alone(DatabaseTarget const& target, Repair&& repair)
    {
        // A database in memory is this program's alone.
        if (target.kind != DatabaseTarget::Kind::File) {
            repair();
            return true;
        }
        std::lock_guard guard(m_mutex);
        auto const path = target.path.string() + std::string(instance_lock_suffix);
        auto& held = m_held[path];
        if (!held) {
            held = platform::Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
            // Without the lock no other instance can be ruled out: the rows stay as they are.
            if (!held)
                return false;
        }
        bool const alone = take(held.get(), LOCK_EX | LOCK_NB);
        if (alone)
            repair();
        // Shared from now on; a start beside this one waits out the repair at most.
        take(held.get(), LOCK_SH);
        return alone;
    }

    static InstanceLock& global()
    {
        static InstanceLock lock;
        return lock;
    }

private:
    static bool take(int fd, int how)
    {
        int done = 0;
        do
            done = ::flock(fd, how);
        while (done != 0 && errno == EINTR);
        return done == 0;
    }

    std::mutex m_mutex;
    std::map<std::string, platform::Fd> m_held;
};

asio::awaitable<Result<void>> run_steps(DatabaseTarget target, StorageInit& init, Clock const& clock)
{
    auto const lock_target = target;
    auto opened = co_await init_database(std::move(target), init.pool);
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
    auto const alone = InstanceLock::global().repair_if_alone(lock_target, [&] {
        auto cut_short = mark_cut_short_tasks(*pool);
        if (cut_short && *cut_short > 0)
            log::info(records::app_log_target, "Marked {} tasks cut short by the end of the program as failed", *cut_short);
        auto repaired = mark_stale_tasks_interrupted(*pool, stale_task_age_ms, clock());
        if (repaired && *repaired > 0)
            log::info(records::app_log_target, "Marked {} stale tasks as interrupted", *repaired);
    });
    if (!alone)
        log::info(records::app_log_target, "Unfinished tasks are left as they are: another instance may be using the database");
    co_return Result<void> {};
}

}

asio::awaitable<Result<void>> run_storage_init(StorageInit init)
{
    Clock const clock = init.clock ? init.clock : Clock(now_ms);
    auto target = init.target ? Result<DatabaseTarget>(std::move(*init.target)) : database_target();
    if (!target)
        co_return std::unexpected(step_failed("db", target.error()));

    // Named locals: g++ 12 mishandles temporaries inside co_await.
    DatabaseTarget first = *target;
    auto done = co_await run_steps(std::move(first), init, clock);
    // A file SQLite cannot read as a database would end every start the same way: it is
    // kept aside for the user and a new one made. A locked or busy file is another
    // program's, and a missing right is the user's to mend: neither is touched.
    if (done || done.error().code != Code::damaged || target->kind != DatabaseTarget::Kind::File)
        co_return done;
    // Every connection to it closes with the pool, before the files move.
    unpublish_pool();
    auto aside = set_database_aside(target->path, clock());
    if (!aside)
        co_return std::unexpected(Error { done.error().code, fmt::format("{}; it could not be set aside: {}", done.error().message, aside.error().message) });
    log::warn(records::app_log_target, "the database {} could not be read ({}); it was kept as {} and a new one started",
        aside->from.string(), done.error().message, aside->to.string());
    if (init.set_aside)
        init.set_aside(*aside);
    auto again = co_await run_steps(std::move(*target), init, clock);
    co_return again;
}

}
