#pragma once
// One SQLite connection with the program's settings and its prepared-statement cache.
//
// A Connection is used by one thread at a time (the pool lends it to one caller); its
// statements are prepared once per connection and reused by SQL text.

#include "platform/error.hpp"
#include "src/storage/statement.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace ombrix::storage {

enum class OpenMode { ReadWriteCreate, ReadWrite, ReadOnly };

// What a connection opens: a file by path (its bytes as they are, never read as a URL),
// or a named in-memory database shared by every connection of this process that opens
// the same name.
struct DatabaseTarget {
    enum class Kind { File, Memory };

    Kind kind { Kind::File };
    std::filesystem::path path;
    std::string memory_name;
    OpenMode mode { OpenMode::ReadWriteCreate };

    static DatabaseTarget file(std::filesystem::path path, OpenMode mode = OpenMode::ReadWriteCreate);
    // A fresh in-memory database with a name of its own.
    static DatabaseTarget memory();
};

struct ConnectionOptions {
    std::chrono::milliseconds busy_timeout { 3000 };
    bool wal { true };
    bool foreign_keys { true };
};

// The file SQLite opens for the database at path (the end of a link standing there) and the
// files it keeps beside that file (write-ahead log, its shared-memory index, rollback
// journal), as SQLite names them on a connection: they sit beside the link's far end, not
// the link. A file not there yet gets the names SQLite will give it once made.
struct DatabaseFiles {
    std::filesystem::path file;
    std::vector<std::filesystem::path> companions;
};
DatabaseFiles database_files(std::filesystem::path const& path);

// Whether SQLite, asked for the schema on a read-only connection of its own, says the file at
// path is not a database (SQLITE_NOTADB). Busy, unreadable or damaged files are not that.
bool is_not_a_database(std::filesystem::path const& path);

class Connection {
public:
    static Result<std::unique_ptr<Connection>> open(DatabaseTarget const& target, ConnectionOptions const& options = {});
    ~Connection();
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    // The statement for sql, prepared on first use and reused afterwards. When the cached
    // statement is leased already (a nested use), a private one is prepared.
    Result<Statement> prepare(std::string_view sql);

    template<typename... Args>
    Result<Statement> query(std::string_view sql, Args const&... args)
    {
        auto statement = TRY(prepare(sql));
        TRY_VOID(statement.bind(args...));
        return statement;
    }

    // One statement with positional parameters; the number of rows it changed.
    template<typename... Args>
    Result<std::uint64_t> execute(std::string_view sql, Args const&... args)
    {
        auto statement = TRY(query(sql, args...));
        return statement.execute();
    }

    // Several statements without parameters (schema scripts, BEGIN/COMMIT), uncached.
    Result<void> execute_batch(std::string_view sql);

    // True while a transaction is open on this connection.
    bool in_transaction() const;
    // A cheap round trip through the engine: false when the connection no longer works.
    bool is_alive();
    std::int64_t last_insert_rowid() const;
    // Closing leaves the write-ahead log as it is, without the checkpoint the last
    // connection to a file makes.
    void keep_log_on_close();

private:
    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);
    friend class Statement;
    sqlite3* handle() const;

    std::unique_ptr<Impl> m_impl;
};

}
