#include "src/storage/connection.hpp"

#include "src/storage/version_order.hpp"

#include "src/storage/sqlite_error.hpp"

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>
#include <unordered_map>

namespace ombrix::storage {

namespace {

struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view> {}(text); }
};

// Literal SQL is a small fixed set; a text built at run time (a name with a timestamp)
// would only fill the cache, so past this size new texts are prepared privately.
constexpr std::size_t cache_limit = 128;

bool only_separators(char const* tail)
{
    for (; tail && *tail; ++tail) {
        if (*tail != ';' && *tail != ' ' && *tail != '\n' && *tail != '\r' && *tail != '\t')
            return false;
    }
    return true;
}

int open_flags(OpenMode mode)
{
    int flags = SQLITE_OPEN_NOMUTEX;
    switch (mode) {
    case OpenMode::ReadWriteCreate: return flags | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    case OpenMode::ReadWrite: return flags | SQLITE_OPEN_READWRITE;
    case OpenMode::ReadOnly: return flags | SQLITE_OPEN_READONLY;
    }
    return flags;
}

}

DatabaseTarget DatabaseTarget::file(std::filesystem::path path, OpenMode mode)
{
    return DatabaseTarget { .kind = Kind::File, .path = std::move(path), .memory_name = {}, .mode = mode };
}

DatabaseTarget DatabaseTarget::memory()
{
    static std::atomic<std::uint64_t> counter { 0 };
    return DatabaseTarget {
        .kind = Kind::Memory,
        .path = {},
        .memory_name = fmt::format("ombrix-memory-{}-{}", getpid(), counter++),
        .mode = OpenMode::ReadWriteCreate,
    };
}

struct Connection::Impl {
    struct Cached {
        sqlite3_stmt* statement { nullptr };
        bool in_use { false };
    };

    sqlite3* db { nullptr };
    std::unordered_map<std::string, Cached, TransparentHash, std::equal_to<>> cache;

    ~Impl()
    {
        for (auto& [sql, cached] : cache)
            sqlite3_finalize(cached.statement);
        sqlite3_close_v2(db);
    }
};

Connection::Connection(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

Connection::~Connection() = default;

sqlite3* Connection::handle() const
{
    return m_impl->db;
}

namespace {

// Where SQLite makes the file it is given: at the end of a link standing at the path (a
// dotfile manager's, or one left dangling), as it follows one. Only a file that is not
// there yet is made, exclusively: a descriptor of a database this process has open would,
// once closed, drop that database's locks.
std::filesystem::path created_at(std::string const& name)
{
    std::filesystem::path at(name);
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, error)) || error)
            break;
        auto next = std::filesystem::read_symlink(at, error);
        if (error)
            break;
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return at;
}

}

namespace {

// A plain path: "?", "%41" and bytes that are not UTF-8 are part of the name. A relative
// name gets "./" so that one starting with "file:" is never read as a URI.
std::string plain_name(std::filesystem::path const& path)
{
    std::string name = path.native();
    if (!name.starts_with('/'))
        name = "./" + name;
    return name;
}

// Whether what stands at name (through links) is no file SQLite may open: a pipe opened for
// reading waits for a writer, a device may do worse. Nothing there yet is fine.
bool is_special(std::string const& name)
{
    std::error_code error;
    auto const type = std::filesystem::status(name, error).type();
    return type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::regular;
}

struct Handle {
    sqlite3* db { nullptr };
    Handle() = default;
    Handle(Handle const&) = delete;
    Handle& operator=(Handle const&) = delete;
    ~Handle() { sqlite3_close_v2(db); }
};

}

DatabaseFiles database_files(std::filesystem::path const& path)
{
    auto const name = plain_name(path);
    Handle handle;
    // Read-only, and no statement runs: naming the files reads and makes none.
    int rc = is_special(name) ? SQLITE_CANTOPEN : sqlite3_open_v2(name.c_str(), &handle.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // Not there yet (or not to be opened): the in-memory VFS takes the name as it is and
        // touches no disk, and the pager names the companions the same way.
        sqlite3_close_v2(handle.db);
        handle.db = nullptr;
        rc = sqlite3_open_v2(created_at(name).c_str(), &handle.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, "memdb");
    }
    char const* file = rc == SQLITE_OK ? sqlite3_db_filename(handle.db, "main") : nullptr;
    if (!file || !*file)
        return { path, {} };
    std::string const wal = sqlite3_filename_wal(file);
    // SQLite has no call for the index: its VFS names it as the log, "shm" in place of "wal".
    std::string shm = wal;
    if (shm.ends_with("wal"))
        shm.replace(shm.size() - 3, 3, "shm");
    return { file, { wal, shm, sqlite3_filename_journal(file) } };
}

bool is_not_a_database(std::filesystem::path const& path)
{
    Handle handle;
    auto const name = plain_name(path);
    if (is_special(name) || sqlite3_open_v2(name.c_str(), &handle.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        return false;
    sqlite3_extended_result_codes(handle.db, 1);
    int const rc = sqlite3_exec(handle.db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    return (rc & 0xff) == SQLITE_NOTADB;
}

Result<std::unique_ptr<Connection>> Connection::open(DatabaseTarget const& target, ConnectionOptions const& options)
{
    auto impl = std::make_unique<Impl>();
    int rc;
    if (target.kind == DatabaseTarget::Kind::Memory) {
        // The memdb VFS shares a database whose name begins with "/" between the
        // connections of this process, with ordinary locking (so the busy timeout works).
        auto uri = fmt::format("file:/{}?vfs=memdb", target.memory_name);
        rc = sqlite3_open_v2(uri.c_str(), &impl->db, open_flags(target.mode) | SQLITE_OPEN_URI, nullptr);
    } else {
        auto const name = plain_name(target.path);
        if (is_special(name))
            return make_error(Code::io, fmt::format("sqlite3_open_v2: {} is not a regular file", target.path.string()));
        // SQLite would create the file readable by everyone, and its journals take the
        // file's mode: an empty file of this user's only is an empty database to it.
        if (target.mode == OpenMode::ReadWriteCreate) {
            int const fd = ::open(created_at(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0)
                ::close(fd);
        }
        rc = sqlite3_open_v2(name.c_str(), &impl->db, open_flags(target.mode), nullptr);
    }
    if (rc != SQLITE_OK)
        return std::unexpected(from_sqlite("sqlite3_open_v2", impl->db, rc));

    sqlite3_extended_result_codes(impl->db, 0);
    if (!register_version_collation(impl->db))
        return std::unexpected(from_sqlite("sqlite3_create_collation_v2", impl->db, sqlite3_errcode(impl->db)));
    sqlite3_busy_timeout(impl->db, static_cast<int>(options.busy_timeout.count()));
    std::unique_ptr<Connection> connection(new Connection(std::move(impl)));
    if (options.wal && target.kind == DatabaseTarget::Kind::File && target.mode != OpenMode::ReadOnly) {
        // FULL, SQLite's default, named so that a library built with another default keeps
        // it: each commit reaches the disk before it is reported, so a power loss or a system
        // crash never takes back a saved row.
        TRY_VOID(connection->execute_batch("PRAGMA journal_mode = WAL;"));
        TRY_VOID(connection->execute_batch("PRAGMA synchronous = FULL;"));
    }
    TRY_VOID(connection->execute_batch(options.foreign_keys ? "PRAGMA foreign_keys = ON;" : "PRAGMA foreign_keys = OFF;"));
    return connection;
}

Result<Statement> Connection::prepare(std::string_view sql)
{
    auto found = m_impl->cache.find(sql);
    if (found != m_impl->cache.end() && !found->second.in_use) {
        found->second.in_use = true;
        return Statement(*this, found->second.statement, &found->second.in_use);
    }

    bool const cache_it = found == m_impl->cache.end() && m_impl->cache.size() < cache_limit;
    sqlite3_stmt* statement = nullptr;
    char const* tail = nullptr;
    int rc = sqlite3_prepare_v3(m_impl->db, sql.data(), static_cast<int>(sql.size()),
        cache_it ? SQLITE_PREPARE_PERSISTENT : 0, &statement, &tail);
    if (rc != SQLITE_OK)
        return std::unexpected(from_sqlite("sqlite3_prepare_v3", m_impl->db, rc));
    if (!statement)
        return make_error(Code::invalid_argument, "sqlite3_prepare_v3: empty statement");
    std::string_view rest(tail, sql.data() + sql.size() - tail);
    if (!only_separators(std::string(rest).c_str())) {
        sqlite3_finalize(statement);
        return make_error(Code::invalid_argument, "sqlite3_prepare_v3: more than one statement");
    }
    if (!cache_it)
        return Statement(*this, statement, nullptr);
    auto [slot, inserted] = m_impl->cache.emplace(std::string(sql), Impl::Cached { statement, true });
    return Statement(*this, statement, &slot->second.in_use);
}

Result<void> Connection::execute_batch(std::string_view sql)
{
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(m_impl->db, text.c_str(), nullptr, nullptr, &message);
    sqlite3_free(message);
    if (rc != SQLITE_OK)
        return std::unexpected(from_sqlite("sqlite3_exec", m_impl->db, rc));
    return {};
}

bool Connection::in_transaction() const
{
    return sqlite3_get_autocommit(m_impl->db) == 0;
}

bool Connection::is_alive()
{
    auto statement = prepare("SELECT 1");
    if (!statement)
        return false;
    auto row = statement->step();
    return row && *row;
}

std::int64_t Connection::last_insert_rowid() const
{
    return sqlite3_last_insert_rowid(m_impl->db);
}

void Connection::keep_log_on_close()
{
    sqlite3_db_config(m_impl->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

}
