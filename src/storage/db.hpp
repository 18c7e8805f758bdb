#pragma once
// The database file, the one shared pool and how code reaches it.
//
// The pool is published once, by init_database during start-up, into a process-wide
// slot. db_pool() waits (suspending the coroutine, not a thread) until then, and returns
// at once afterwards. Pool calls block, so command code runs its storage work through
// with_db(), which takes the pool and runs the work on the runtime's blocking pool.

#include "framework/runtime/runtime.hpp"
#include "platform/error.hpp"
#include "src/storage/pool.hpp"

#include <asio.hpp>
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ombrix::storage {

// <local application-data>/ombrix/ombrix.db, with "." as the base when that folder cannot
// be resolved. Computed once by database_path_in.
std::filesystem::path const& database_path();

// data_dir/ombrix/ombrix.db; creates the ombrix folder (and data_dir) for this user only
// when nothing is at its path.
std::filesystem::path database_path_in(std::filesystem::path const& data_dir);

// Beside a database file, the file each program on it holds a lock on for its life.
inline constexpr std::string_view instance_lock_suffix = "-instance";

// That lock file for the database at path: beside the file SQLite opens (the far end of a
// link standing at path), so that every name of one database meets the same lock.
std::filesystem::path instance_lock_file(std::filesystem::path const& database);

// DATABASE_URL when it is set and valid UTF-8, taken whole; read once.
std::optional<std::string> const& database_url();

// "sqlite://PATH", "sqlite:PATH" or a bare PATH, with percent-escapes decoded in the
// path, or ":memory:" for an in-memory database. After "?", only `mode` is known:
// ro, rw, rwc or memory. Anything else, and an empty path, is an error.
Result<DatabaseTarget> parse_database_url(std::string_view url);

// What start-up opens: the URL when DATABASE_URL supplies one, else database_path()
// opened as a path (never spelled as a URL, so no character in it is special).
Result<DatabaseTarget> database_target();

// Opens the pool on database_target() with the program's settings and publishes it.
asio::awaitable<Result<void>> init_database();
// The same on a given target and settings.
asio::awaitable<Result<void>> init_database(DatabaseTarget target, PoolOptions options = {});

// The files SQLite keeps beside the database at path, as a connection to it names them
// (database_files): they belong to it, are moved with it and are as much the program's own.
std::vector<std::filesystem::path> database_companions(std::filesystem::path const& database);

// Where a database that could not be read was kept.
struct SetAside {
    std::filesystem::path from;
    std::filesystem::path to;
};

// Renames the file SQLite opens for file (the end of a link standing there, which stays), and
// its companions where they exist, to "<stem>-unreadable-<UTC time><ext>" in its folder (a
// number added when that name is taken), so they stay a set that SQLite can open together;
// the next start makes a new database there. from is the file that moved.
Result<SetAside> set_database_aside(std::filesystem::path const& file, std::int64_t now_ms);

// Undoes set_database_aside: the files go back under their old names (over whatever an
// open that failed left there).
Result<void> put_database_back(SetAside const& aside);

// Drops the published pool; waiters wait for the next one. Start-up only, before it
// replaces a database it could not read.
void unpublish_pool();

// As the program ends: unpublishes the pool and closes it (Pool::close, waiting up to wait
// for lent connections), so the database file alone holds every committed row. A caller of
// db_pool() after this waits until the pool is published again (start-up) or for ever.
void close_database(std::chrono::milliseconds wait = std::chrono::seconds(2), Checkpoint checkpoint = Checkpoint::Yes);

// The shared pool, waiting with no time limit while start-up has not published it.
asio::awaitable<PoolHandle> db_pool();

// Awaits the pool, then runs work(Pool&) -> Result<T> on the blocking pool.
template<typename F>
auto with_db(std::string name, F work) -> asio::awaitable<std::invoke_result_t<F&, Pool&>>
{
    auto pool = co_await db_pool();
    // A named local: g++ 12 destroys a capturing temporary inside a co_await twice.
    auto task = [pool = std::move(pool), work = std::move(work)]() mutable { return work(*pool); };
    auto result = co_await framework::join_blocking(std::move(name), std::move(task));
    co_return result;
}

// The awaitable twin of a blocking storage call: call(pool, args...) run through with_db(),
// the arguments kept by value until then and moved into the call.
template<typename F, typename... A>
auto on_blocking_pool(std::string name, F call, A... args)
    -> asio::awaitable<std::invoke_result_t<F&, Pool&, A&&...>>
{
    auto work = [call = std::move(call), ... args = std::move(args)](Pool& pool) mutable {
        return std::invoke(call, pool, std::move(args)...);
    };
    auto result = co_await with_db(std::move(name), std::move(work));
    co_return result;
}

// The same for a blocking function named by an overloaded name (its awaitable twin has the
// same name): the overload that takes the pool first.
template<typename R, typename... P, typename... A>
asio::awaitable<R> on_blocking_pool(std::string name, R (*call)(Pool&, P...), A... args)
{
    return on_blocking_pool<R (*)(Pool&, P...), A...>(std::move(name), call, std::move(args)...);
}

namespace testing {

// Empties the slot so that one test process can start storage more than once.
void reset_pool_slot();
// Tasks suspended in db_pool() right now.
std::size_t pool_waiters();

}

}
