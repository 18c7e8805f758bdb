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
#include "src/storage/schema.hpp"
#include "src/storage/task_history.hpp"
#include "src/storage/updater_guard.hpp"

#include <algorithm>
#include <cerrno>
#include <fmt/ranges.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>

namespace ombrix::storage {

namespace {

Error step_failed(std::string_view step, Error const& error)
{
    return Error { error.code, fmt::format("failed to init {}: {}", step, error.message) };
}

}

namespace {

struct Step {
    std::string_view name;
    std::function<Result<void>(Pool&)> run;
};

// Every table and column the table steps make on a new database: what a table must have
// for our statements to read it. Made once, on an in-memory database.
using TableColumns = std::vector<std::pair<std::string, std::vector<std::string>>>;

Result<TableColumns> columns_of_tables(Pool& pool)
{
    std::vector<std::string> names;
    {
        // Scoped: its connection goes back before the next query takes one.
        auto query = TRY(pool.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"));
        names = TRY(query.fetch_all([](Row const& row) { return std::string(row.text(0)); }));
    }
    TableColumns tables;
    for (auto const& name : names)
        tables.emplace_back(name, TRY(pragma_column_names(pool, fmt::format("PRAGMA table_info('{}');", name))));
    return tables;
}

std::vector<Step> table_steps_before_sync(Clock const& clock)
{
    return {
        { "media_queue", [clock](Pool& pool) { return init_media_queue(pool, clock); } },
        { "task_history", [clock](Pool& pool) { return init_task_history(pool, clock); } },
        { "updater_guard", [clock](Pool& pool) { return init_updater_guard(pool, clock); } },
        { "ffmpeg_versions", [clock](Pool& pool) { return init_ffmpeg_versions(pool, clock); } },
    };
}

std::vector<Step> table_steps_after_sync(Clock const& clock)
{
    return {
        { "ffmpeg_models", [clock](Pool& pool) { return init_ffmpeg_models(pool, clock); } },
        { "favorite_commands", [clock](Pool& pool) { return init_favorite_commands(pool, clock); } },
    };
}

TableColumns const& tables_we_make()
{
    static TableColumns const tables = [] {
        Clock const clock = [] { return std::int64_t { 0 }; };
        auto pool = Pool::open(DatabaseTarget::memory(), { .max_connections = 1 });
        if (!pool)
            return TableColumns {};
        for (auto const& steps : { table_steps_before_sync(clock), table_steps_after_sync(clock) })
            for (auto const& step : steps)
                (void)step.run(**pool);
        auto tables = columns_of_tables(**pool);
        // Without the reference no table can be told foreign: say so rather than hide it.
        if (!tables || tables->empty())
            log::error(records::app_log_target, "the tables a new database has could not be listed: {}",
                tables ? "none" : tables.error().message);
        return tables.value_or(TableColumns {});
    }();
    return tables;
}

// A table of ours that lacks a column every version of ours made is another database's (a
// stale -wal of another file replayed over ours does that): the file is unreadable as
// ours, whatever SQLite says of it. One that lacks only columns added in place (the
// registry's) is an older one of ours whose upgrade did not finish (a full disk, say): never
// the file's fault. Tables not made yet are left to their steps, and so, while the steps
// still run, are those a step rebuilds. The first such column, as "the table X has no
// column Y", or nothing when every table is ours.
Result<std::optional<std::string>> foreign_table(Pool& pool, bool steps_done)
{
    auto const found = TRY(columns_of_tables(pool));
    for (auto const& [table, columns] : tables_we_make()) {
        auto const here = std::ranges::find(found, table, &TableColumns::value_type::first);
        if (here == found.end() || (!steps_done && is_rebuilt_by_its_step(table)))
            continue;
        for (auto const& column : columns) {
            auto const same = [&](std::string const& name) { return same_column_name(name, column); };
            if (!std::ranges::any_of(here->second, same) && !is_added_column(table, column))
                return fmt::format("the table {} has no column {}", table, column);
        }
    }
    return std::nullopt;
}

// A file with tables yet none of ours (nor one a step of ours moved aside) is another
// program's: a stale log of another database replayed over ours shows it so. The steps would
// make our tables beside theirs, and the log, written back at the end, would take our rows
// with it. Read before any step writes; a file with no table at all is a new one.
Result<std::optional<std::string>> tables_of_another(Pool& pool)
{
    std::vector<std::string> names;
    {
        auto query = TRY(pool.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"));
        names = TRY(query.fetch_all([](Row const& row) { return std::string(row.text(0)); }));
    }
    // Without the reference every table would look foreign: nothing can be told.
    if (names.empty() || tables_we_make().empty())
        return std::nullopt;
    auto const ours = [](std::string const& name) {
        return std::ranges::any_of(tables_we_make(), [&](auto const& table) {
            auto const& [made, columns] = table;
            return same_column_name(name, made)
                || (name.size() > made.size() && name[made.size()] == '_' && same_column_name(name.substr(0, made.size()), made));
        });
    };
    if (std::ranges::any_of(names, ours))
        return std::nullopt;
    names.resize(std::min<std::size_t>(names.size(), 3));
    return fmt::format("the file holds another program's tables ({}) and none of ours", fmt::join(names, ", "));
}

// Why a start ended, and whether the file is to blame: SQLite's verdict on its bytes (no
// database, or a damaged image), or its tables are another program's. Only such a file is set
// aside (kept whole beside, so nothing is lost); a transient failure (busy, full, read-only, an
// I/O error, a missing right, an older table of ours that could not be upgraded) is the step's
// own, told with its reason, and the file stays as it is.
struct Failed {
    Error error;
    bool file_not_ours { false };
};
using Outcome = std::expected<void, Failed>;

// Code::damaged comes from SQLite's result codes alone (SQLITE_NOTADB, SQLITE_CORRUPT); a
// failure of another kind may still hide a file SQLite, asked afresh, calls no database.
bool sqlite_says_unreadable(DatabaseTarget const& target, Error const& error)
{
    return target.kind == DatabaseTarget::Kind::File && (error.code == Code::damaged || is_not_a_database(target.path));
}

Failed failure_of(Pool& pool, DatabaseTarget const& target, std::string_view step, Error const& error)
{
    // Decided by the schema and by SQLite's result code, never by the words of its message.
    if (auto foreign = foreign_table(pool, false); foreign && *foreign)
        return { step_failed(step, Error { Code::damaged, **foreign }), true };
    return { step_failed(step, error), sqlite_says_unreadable(target, error) };
}

// Each program on a database file holds a shared lock on a file beside it for its life; the
// kernel lets it go however the program ends. One that can take the lock whole is alone on
// the database, so a row still "processing" is no live run of another instance (one in
// another network namespace, or a start that could not reach the running one).
class InstanceLock {
public:
    // Runs repair while no other program holds the lock, and says whether it ran.
    template<typename Repair>
    bool if_alone(DatabaseTarget const& target, Repair&& repair)
    {
        // A database in memory is this program's alone.
        if (target.kind != DatabaseTarget::Kind::File) {
            repair();
            return true;
        }
        std::lock_guard guard(m_mutex);
        auto const path = instance_lock_file(target.path).string();
        auto& held = m_held[path];
        // One held on a file since removed or replaced locks nothing another program sees.
        if (held && !same_file(held.get(), path))
            held = platform::Fd();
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
    static bool same_file(int fd, std::string const& path)
    {
        struct stat open {}, named {};
        return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev && open.st_ino == named.st_ino;
    }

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

// opened runs once the database file is open (a new one exists by then).
asio::awaitable<Outcome> run_steps(DatabaseTarget target, StorageInit& init, Clock const& clock, std::function<void()> opened = {})
{
    auto const lock_target = target;
    auto const starts = [&](std::string_view step) {
        if (init.step_starts)
            init.step_starts(step);
    };
    starts("db");
    auto opened_db = co_await init_database(std::move(target), init.pool);
    if (!opened_db)
        co_return std::unexpected(Failed { step_failed("db", opened_db.error()), sqlite_says_unreadable(lock_target, opened_db.error()) });
    if (opened)
        opened();
    {
        auto pool = co_await db_pool();
        // A check that cannot read the schema says nothing about it; the steps will tell.
        if (auto foreign = tables_of_another(*pool); foreign && *foreign)
            co_return std::unexpected(Failed { step_failed("db", Error { Code::damaged, **foreign }), true });
    }

    // Each table step takes the pool through db_pool(); it has been published above, so
    // commands may use it while the later steps still run.
    for (auto const& step : table_steps_before_sync(clock)) {
        starts(step.name);
        auto pool = co_await db_pool();
        auto done = step.run(*pool);
        if (!done)
            co_return std::unexpected(failure_of(*pool, lock_target, step.name, done.error()));
    }

    if (init.sync_catalogue)
        co_await init.sync_catalogue();

    for (auto const& step : table_steps_after_sync(clock)) {
        starts(step.name);
        auto pool = co_await db_pool();
        auto done = step.run(*pool);
        if (!done)
            co_return std::unexpected(failure_of(*pool, lock_target, step.name, done.error()));
    }

    auto pool = co_await db_pool();
    // A check that cannot read the schema says nothing about it; the commands will tell.
    if (auto foreign = foreign_table(*pool, true); foreign && *foreign)
        co_return std::unexpected(Failed { step_failed("tables", Error { Code::damaged, **foreign }), true });
    auto const alone = InstanceLock::global().if_alone(lock_target, [&] {
        auto cut_short = mark_cut_short_tasks(*pool);
        if (cut_short && *cut_short > 0)
            log::info(records::app_log_target, "Marked {} tasks cut short by the end of the program as failed", *cut_short);
        auto repaired = mark_stale_tasks_interrupted(*pool, stale_task_age_ms, clock());
        if (repaired && *repaired > 0)
            log::info(records::app_log_target, "Marked {} stale tasks as interrupted", *repaired);
    });
    if (!alone)
        log::info(records::app_log_target, "Unfinished tasks are left as they are: another instance may be using the database");
    co_return Outcome {};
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
    // A file SQLite cannot read, or one that is not ours, would end every start the same way:
    // it is kept aside whole for the user and a new one made. A locked or busy file is another
    // program's, a missing right or a full disk is the user's to mend: none is touched.
    // Only an open that may create the file sets one aside: a read-only or read-write open
    // cannot make the new file, so it never moves the old one.
    if (done)
        co_return Result<void> {};
    if (!done.error().file_not_ours || target->kind != DatabaseTarget::Kind::File || target->mode != OpenMode::ReadWriteCreate)
        co_return std::unexpected(done.error().error);
    auto const failed = done.error().error;
    // Every connection to it closes, before the files move; its log stays with it as it is.
    close_database(std::chrono::seconds(2), Checkpoint::No);
    // Only by a program alone on it: another instance keeps writing to the file it has open,
    // under whatever name, while its next connection would meet the new one.
    std::optional<Result<SetAside>> moved;
    InstanceLock::global().if_alone(*target, [&] { moved = set_database_aside(target->path, clock()); });
    if (!moved)
        co_return std::unexpected(Error { failed.code, fmt::format("{}; it is not set aside while another instance may be using it", failed.message) });
    auto aside = std::move(*moved);
    if (!aside)
        co_return std::unexpected(Error { failed.code, fmt::format("{}; it could not be set aside: {}", failed.message, aside.error().message) });
    // Said once the new file exists; until then the old one may still go back.
    bool started_anew = false;
    auto const tell = [&] {
        started_anew = true;
        log::warn(records::app_log_target, "the database {} could not be read ({}); it was kept as {} and a new one started",
            aside->from.string(), failed.message, aside->to.string());
        if (init.set_aside)
            init.set_aside(*aside);
    };
    auto again = co_await run_steps(std::move(*target), init, clock, tell);
    if (again)
        co_return Result<void> {};
    if (!started_anew) {
        close_database(std::chrono::seconds(2), Checkpoint::No);
        if (auto back = put_database_back(*aside); !back)
            co_return std::unexpected(Error { again.error().error.code,
                fmt::format("{}; the unreadable database stays as {}: {}", again.error().error.message, aside->to.string(), back.error().message) });
    }
    co_return std::unexpected(again.error().error);
}

}
