#pragma once
// The shared connection pool.
//
// Every call here is blocking: acquire() may wait up to the acquire timeout for a free
// connection, and a statement up to the busy timeout for a lock. From a coroutine on the
// async runtime, run storage work through with_db() (db.hpp), which waits for the pool
// without holding a thread and then runs the work on the blocking pool; start-up, which
// nothing else competes with, calls the pool directly.
//
// Waiting callers are served strictly in the order in which they asked. A connection that
// comes back with a transaction still open is rolled back before anyone else gets it.

#include "platform/error.hpp"
#include "src/storage/connection.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

namespace ombrix::storage {

class Pool;

enum class Checkpoint { Yes, No };

struct PoolOptions {
    std::size_t max_connections { 6 };
    std::size_t min_connections { 1 };
    std::chrono::milliseconds acquire_timeout { std::chrono::seconds(30) };
    std::chrono::milliseconds max_lifetime { std::chrono::seconds(1800) };
    std::chrono::milliseconds idle_timeout { std::chrono::seconds(600) };
    bool test_before_acquire { true };
    ConnectionOptions connection {};
};

// A connection lent by the pool; handed back when the lease ends.
class PooledConnection {
public:
    PooledConnection(PooledConnection&&) noexcept = default;
    PooledConnection& operator=(PooledConnection&&) noexcept;
    ~PooledConnection();

    Connection& operator*() const { return *m_connection; }
    Connection* operator->() const { return m_connection.get(); }
    explicit operator bool() const { return m_connection != nullptr; }

private:
    friend class Pool;
    PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection,
        std::chrono::steady_clock::time_point opened_at);
    void give_back();

    std::shared_ptr<Pool> m_pool;
    std::unique_ptr<Connection> m_connection;
    std::chrono::steady_clock::time_point m_opened_at;
};

enum class TransactionMode {
    Deferred,
    // Takes the write lock at BEGIN: a writer never fails half-way for want of the lock
    // after reading, the way a deferred transaction upgraded later can.
    Immediate,
};

// Rolled back unless committed. Holds its connection from begin to the end.
class Transaction {
public:
    static Result<Transaction> begin(PooledConnection connection, TransactionMode mode = TransactionMode::Immediate);
    Transaction(Transaction&&) noexcept = default;
    ~Transaction();

    Connection& connection() { return *m_connection; }

    template<typename... Args>
    Result<Statement> query(std::string_view sql, Args const&... args) { return m_connection->query(sql, args...); }
    template<typename... Args>
    Result<std::uint64_t> execute(std::string_view sql, Args const&... args) { return m_connection->execute(sql, args...); }

    Result<void> commit();

private:
    explicit Transaction(PooledConnection connection)
        : m_connection(std::move(connection))
    {
    }

    PooledConnection m_connection;
    bool m_open { true };
};

// A statement together with the connection it runs on, for one-statement work.
class Query {
public:
    Statement& statement() { return m_statement; }
    Result<std::uint64_t> execute() { return m_statement.execute(); }
    template<typename F>
    auto fetch_all(F&& map) { return m_statement.fetch_all(std::forward<F>(map)); }
    template<typename F>
    auto fetch_optional(F&& map) { return m_statement.fetch_optional(std::forward<F>(map)); }

private:
    friend class Pool;
    Query(PooledConnection connection, Statement statement)
        : m_connection(std::move(connection))
        , m_statement(std::move(statement))
    {
    }

    // Declared first, destroyed last: the statement goes back before its connection.
    PooledConnection m_connection;
    Statement m_statement;
};

class Pool : public std::enable_shared_from_this<Pool> {
public:
    // Opens the minimum number of connections (within the acquire timeout), checks one out
    // and back in, and returns the pool; any failure on the way is the error.
    static Result<std::shared_ptr<Pool>> open(DatabaseTarget target, PoolOptions options = {});
    ~Pool();

    Result<PooledConnection> acquire();
    Result<Transaction> begin(TransactionMode mode = TransactionMode::Immediate);

    template<typename... Args>
    Result<Query> query(std::string_view sql, Args const&... args)
    {
        auto connection = TRY(acquire());
        auto statement = TRY(connection->query(sql, args...));
        return Query(std::move(connection), std::move(statement));
    }

    template<typename... Args>
    Result<std::uint64_t> execute(std::string_view sql, Args const&... args)
    {
        auto query = TRY(this->query(sql, args...));
        return query.execute();
    }

    // Ends the pool's use as the program ends: acquire() fails from now on, a connection
    // handed back is closed, and this waits up to wait for the lent ones to come back.
    // Closing the last connection checkpoints the write-ahead log into the database file
    // and removes it, so the file alone holds every committed row; with Checkpoint::No
    // (a file about to be set aside as unreadable) the file and its log stay as they are.
    void close(std::chrono::milliseconds wait, Checkpoint checkpoint = Checkpoint::Yes);

    DatabaseTarget const& target() const { return m_target; }
    PoolOptions const& options() const { return m_options; }
    // Connections open now, lent or idle.
    std::size_t size() const;
    std::size_t idle_count() const;
    // Callers waiting in acquire() right now.
    std::size_t waiting() const;

private:
    struct State;
    Pool(DatabaseTarget target, PoolOptions options);
    friend class PooledConnection;
    void give_back(std::unique_ptr<Connection> connection, std::chrono::steady_clock::time_point opened_at);

    DatabaseTarget m_target;
    PoolOptions m_options;
    std::unique_ptr<State> m_state;
};

using PoolHandle = std::shared_ptr<Pool>;

}
