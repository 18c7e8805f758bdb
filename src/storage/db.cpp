/*
 * Decides which SQLite file or in-memory database the process uses, opens a pool on it and
 * publishes the handle in one process-wide slot. init_database stores the handle and then signals;
 * db_pool hands out a copy, or suspends until a signal and looks again. Closing empties the slot
 * before it closes the pool, so later callers wait for the next publication. The rest moves a
 * database and its companion files to a free name and back, using the names database_files
 * reports.
 */
#include "src/storage/db.hpp"

#include "framework/json/utf8.hpp"
#include "platform/paths.hpp"
#include "platform/url.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fmt/format.h>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

namespace ombrix::storage {

namespace {

// Wakes every task waiting at the moment it is signalled; keeps no permit. A waiter takes
// a ticket (the generation) before it looks at the slot, so a signal that falls between
// its look and its wait still wakes it.
class ReadyNotify {
public:
    std::uint64_t ticket()
    {
        std::lock_guard lock(m_mutex);
        return m_generation;
    }

    // The ticket must come from before the caller's look at the slot. With ticket 0 and a signal
    // in between, the generation is 1, so the wait ends at once instead of sleeping through that
    // signal.
    asio::awaitable<void> wait(std::uint64_t ticket)
    {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this, ticket](auto handler) {
                // Comparing and queueing under one lock leaves no gap in which notify_all could
                // miss this waiter.
                std::unique_lock lock(m_mutex);
                if (m_generation != ticket) {
                    lock.unlock();
                    // Posted, not called, so the coroutine does not resume inside its own
                    // initiation.
                    asio::post(std::move(handler));
                    return;
                }
                // The stored wrapper only posts, so the thread that signals does not run the
                // waiters' code itself.
                m_waiters.push_back([handler = std::move(handler)]() mutable { asio::post(std::move(handler)); });
            },
            asio::use_awaitable);
    }

    void notify_all()
    {
        std::vector<std::move_only_function<void()>> woken;
        {
            std::lock_guard lock(m_mutex);
            ++m_generation;
            woken.swap(m_waiters);
        }
        // Run after the lock is released: a woken task may take a new ticket or wait again without
        // meeting a held mutex.
        for (auto& wake : woken)
            wake();
    }

    std::size_t waiting()
    {
        std::lock_guard lock(m_mutex);
        return m_waiters.size();
    }

private:
    std::mutex m_mutex;
    std::uint64_t m_generation { 0 };
    std::vector<std::move_only_function<void()>> m_waiters;
};

// The readers-writer lock is held only to copy or store the handle, never across a
// suspension, so a thread lock serves; waiting for publication goes through pool_ready.
struct PoolSlot {
    std::shared_mutex mutex;
    PoolHandle handle;
};

PoolSlot& pool_slot()
{
    static PoolSlot slot;
    return slot;
}

ReadyNotify& pool_ready()
{
    static ReadyNotify ready;
    return ready;
}

// Returns a copy, so the caller goes on with its handle after the lock is gone, even if the slot
// is emptied meanwhile.
PoolHandle read_slot()
{
    auto& slot = pool_slot();
    std::shared_lock lock(slot.mutex);
    return slot.handle;
}

}

// Has a side effect: asking for the path also creates the private folder when it is missing or its
// status cannot be read.
std::filesystem::path database_path_in(std::filesystem::path const& data_dir)
{
    auto const folder = data_dir / "ombrix";
    std::error_code error;
    // Anything already there (even a file) is left alone; opening then fails. A failure to
    // create is not reported here: opening reports it. The folder holds the user's
    // commands, paths and account id.
    auto const status = std::filesystem::status(folder, error);
    if (error || !std::filesystem::exists(status))
        (void)platform::create_private_directories(folder);
    return folder / "ombrix.db";
}

std::filesystem::path const& database_path()
{
    // Worked out on the first call and kept, folder creation included. Without a local data folder
    // the database lands in ombrix under the working directory.
    static std::filesystem::path const path = [] {
        auto base = platform::local_data_dir();
        return database_path_in(base ? *base : std::filesystem::path("."));
    }();
    return path;
}

std::optional<std::string> const& database_url()
{
    static std::optional<std::string> const url = []() -> std::optional<std::string> {
        char const* value = std::getenv("DATABASE_URL");
        // A value that is not valid UTF-8 counts as unset, so database_target falls back to the
        // default path.
        if (!value || !json::is_valid_utf8(value))
            return std::nullopt;
        return std::string(value);
    }();
    return url;
}

Result<DatabaseTarget> parse_database_url(std::string_view url)
{
    std::string_view rest = url;
    if (rest.starts_with("sqlite://"))
        rest.remove_prefix(9);
    else if (rest.starts_with("sqlite:"))
        rest.remove_prefix(7);

    std::string_view query;
    if (auto mark = rest.find('?'); mark != std::string_view::npos) {
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }

    // Among ro, rw and rwc the last one given wins, while memory, once seen, stays set:
    // "mode=memory&mode=ro" is still an in-memory database.
    std::optional<OpenMode> mode;
    bool memory = false;
    while (!query.empty()) {
        auto const amp = query.find('&');
        auto const pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty())
            continue;
        auto const eq = pair.find('=');
        auto const key = pair.substr(0, eq);
        auto const value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (key != "mode")
            return make_error(Code::invalid_argument, fmt::format("database URL: unknown option `{}`", key));
        if (value == "ro")
            mode = OpenMode::ReadOnly;
        else if (value == "rw")
            mode = OpenMode::ReadWrite;
        else if (value == "rwc")
            mode = OpenMode::ReadWriteCreate;
        else if (value == "memory")
            memory = true;
        else
            return make_error(Code::invalid_argument, fmt::format("database URL: unknown mode `{}`", value));
    }

    // The path and the other modes are ignored here, and each such parse yields a new, separate
    // database name.
    if (rest == ":memory:" || memory)
        return DatabaseTarget::memory();

    // Decoded only after the split at "?", so "a%3Fb.db" names the file "a?b.db" and starts no
    // options.
    auto path = platform::percent_decode(rest, platform::BadEscape::fail);
    if (!path)
        return make_error(Code::invalid_argument, "database URL: malformed percent-escape");
    if (path->empty())
        return make_error(Code::invalid_argument, "database URL: no database path");
    // SQLite takes the name as a C string, so "a.db%00b" would otherwise open "a.db".
    if (path->find('\0') != std::string::npos)
        return make_error(Code::invalid_argument, "database URL: NUL in the database path");
    return DatabaseTarget::file(std::move(*path), mode.value_or(OpenMode::ReadWriteCreate));
}

Result<DatabaseTarget> database_target()
{
    // A malformed URL is an error, not a reason to use the default file. With a URL set,
    // database_path is not called and its folder is not created.
    if (auto const& url = database_url())
        return parse_database_url(*url);
    return DatabaseTarget::file(database_path());
}

asio::awaitable<Result<void>> init_database()
{
    auto target = database_target();
    if (!target)
        co_return std::unexpected(std::move(target).error());
    co_return co_await init_database(std::move(*target));
}

asio::awaitable<Result<void>> init_database(DatabaseTarget target, PoolOptions options)
{
    // Opened before the slot is locked, so readers are not held up, and a failure leaves the slot
    // as it was and wakes nobody.
    auto pool = Pool::open(std::move(target), options);
    if (!pool)
        co_return std::unexpected(std::move(pool).error());
    {
        auto& slot = pool_slot();
        std::unique_lock lock(slot.mutex);
        slot.handle = std::move(*pool);
    }
    // Only after the write lock is gone, so woken waiters find the slot free.
    pool_ready().notify_all();
    co_return Result<void> {};
}

std::filesystem::path instance_lock_file(std::filesystem::path const& database)
{
    // Built on the file SQLite resolves, so a link and its target lead to the same lock file.
    return database_files(database).file.string() + std::string(instance_lock_suffix);
}

std::vector<std::filesystem::path> database_companions(std::filesystem::path const& database)
{
    return database_files(database).companions;
}

namespace {

// Each companion of from beside its database as SQLite names the one of to, then the
// databases: a database moved without its -wal would meet it again at the next open under
// the old name.
std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moves(DatabaseFiles const& from, DatabaseFiles const& to)
{
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> pairs;
    // When SQLite could name no companions for one side, only the database itself is paired.
    for (std::size_t i = 0; i < std::min(from.companions.size(), to.companions.size()); ++i)
        pairs.emplace_back(from.companions[i], to.companions[i]);
    pairs.emplace_back(from.file, to.file);
    return pairs;
}

bool present(std::filesystem::path const& path)
{
    // Looks at the name itself, so a dangling link counts as present. So does a name whose lookup
    // fails for a reason other than absence.
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

// Skips sources that do not exist, such as the log of a cleanly closed database. Stops at the
// first failure; renames already made stay made.
Result<void> rename_present(std::vector<std::pair<std::filesystem::path, std::filesystem::path>> const& pairs)
{
    for (auto const& [source, destination] : pairs) {
        if (!present(source))
            continue;
        std::error_code error;
        std::filesystem::rename(source, destination, error);
        if (error)
            return std::unexpected(from_error_code(fmt::format("rename {}", source.string()), error));
    }
    return {};
}

}

Result<SetAside> set_database_aside(std::filesystem::path const& file, std::int64_t now_ms)
{
    // Negative times count as 0. For example, 90061000 ms is 90061 s and gives the stamp
    // 19700102T010101Z.
    std::time_t const seconds = static_cast<std::time_t>(std::max<std::int64_t>(now_ms, 0) / 1000);
    std::tm utc {};
    gmtime_r(&seconds, &utc);
    auto const stamp = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
        utc.tm_hour, utc.tm_min, utc.tm_sec);
    auto const from = database_files(file);
    DatabaseFiles to;
    // Tries the plain stamped name, then "-1", "-2" and so on, until the database and its
    // companions are all free, because rename would replace a file standing there. Staying in the
    // same folder keeps the move within one directory.
    for (int n = 0;; ++n) {
        auto name = fmt::format("{}-unreadable-{}{}{}", from.file.stem().string(), stamp, n ? fmt::format("-{}", n) : "",
            from.file.extension().string());
        to = database_files(from.file.parent_path() / name);
        if (!present(to.file) && std::ranges::none_of(to.companions, present))
            break;
    }
    TRY_VOID(rename_present(moves(from, to)));
    // Holds the resolved paths, not the link the caller may have passed; put_database_back derives
    // the companion names from them again.
    return SetAside { from.file, to.file };
}

Result<void> put_database_back(SetAside const& aside)
{
    return rename_present(moves(database_files(aside.to), database_files(aside.from)));
}

void unpublish_pool()
{
    auto& slot = pool_slot();
    std::unique_lock lock(slot.mutex);
    slot.handle.reset();
}

void close_database(std::chrono::milliseconds wait, Checkpoint checkpoint)
{
    // The copy is taken first because unpublishing clears the slot; once it is cleared, no new
    // caller gets the pool while close waits.
    auto handle = read_slot();
    unpublish_pool();
    if (handle)
        handle->close(wait, checkpoint);
}

// Has no timeout: callers stay suspended until an init_database succeeds. The loop looks again
// after waking, since the slot may have been emptied in the meantime.
asio::awaitable<PoolHandle> db_pool()
{
    for (;;) {
        auto const ticket = pool_ready().ticket();
        if (auto handle = read_slot())
            co_return handle;
        co_await pool_ready().wait(ticket);
    }
}

namespace testing {

// Only empties the slot; it does not call close on the pool.
void reset_pool_slot()
{
    unpublish_pool();
}

std::size_t pool_waiters()
{
    return pool_ready().waiting();
}

}

}
