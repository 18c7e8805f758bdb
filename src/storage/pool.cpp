/*
 * Lends a bounded number of SQLite connections to callers and takes them back when their lease
 * ends. acquire() queues the caller by ticket, then reuses an idle connection or opens a new one;
 * the returned lease calls give_back() from its destructor, which stores the connection as idle or
 * closes it. A transaction wraps such a lease and rolls back before the lease ends unless it was
 * committed. The callers, the returning leases and close() meet in one State, under its mutex and
 * its condition variable. After close(), acquire() fails and returning connections are closed.
 */
#include "src/storage/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <vector>

namespace ombrix::storage {


struct Pool::State {
    struct Idle {
        std::unique_ptr<Connection> connection;
        // Travels with the lease and comes back in give_back(), so the lifetime counts from the
        // opening, however often the connection is lent.
        std::chrono::steady_clock::time_point opened_at;
        std::chrono::steady_clock::time_point idle_since;
    };

    // Guards the fields below; open() sets the anchor without it, before the pool is shared with
    // anyone.
    mutable std::mutex mutex;
    // Shared by queued callers and by close(), which wait for different things. Hence notify_all:
    // a single wake-up could land on a caller that is not at the front, which would go back to
    // sleep and lose it.
    std::condition_variable changed;
    std::deque<Idle> idle;
    // Connections open now, lent or idle, plus those being opened.
    std::size_t open { 0 };
    // Tickets of waiting callers, oldest first; only the front may take a connection.
    std::deque<std::uint64_t> waiters;
    std::uint64_t next_ticket { 0 };
    // Keeps an in-memory database alive while the pool retires its other connections.
    std::unique_ptr<Connection> anchor;
    bool closed { false };
    Checkpoint checkpoint_on_close { Checkpoint::Yes };
};

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection, std::chrono::steady_clock::time_point opened_at)
    : m_pool(std::move(pool))
    , m_connection(std::move(connection))
    , m_opened_at(opened_at)
{
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept
{
    if (this != &other) {
        // The lease held so far goes back first; overwriting it would close its connection without
        // lowering the pool's open count.
        give_back();
        m_pool = std::move(other.m_pool);
        m_connection = std::move(other.m_connection);
        m_opened_at = other.m_opened_at;
    }
    return *this;
}

PooledConnection::~PooledConnection()
{
    give_back();
}

// Does nothing on a moved-from lease or a second call, since the connection pointer is null by
// then. Dropping the pool pointer last keeps the pool alive through the hand-back.
void PooledConnection::give_back()
{
    if (m_connection && m_pool)
        m_pool->give_back(std::move(m_connection), m_opened_at);
    m_pool.reset();
}

Result<Transaction> Transaction::begin(PooledConnection connection, TransactionMode mode)
{
    // If BEGIN fails, the lease in the parameter ends on return and the connection goes back to
    // the pool.
    TRY_VOID(connection->execute_batch(mode == TransactionMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
    return Transaction(std::move(connection));
}

// The body runs before the members are destroyed, so the rollback is done while the lease still
// holds the connection.
Transaction::~Transaction()
{
    // A moved-from transaction has no connection; a finished one has nothing to undo.
    if (m_open && m_connection && m_connection->in_transaction())
        (void)m_connection->execute_batch("ROLLBACK");
}

Result<void> Transaction::commit()
{
    TRY_VOID(m_connection->execute_batch("COMMIT"));
    // Reached only when COMMIT succeeded. After a failed one the flag stays true, and the
    // destructor rolls back whatever is still open.
    m_open = false;
    return {};
}

Pool::Pool(DatabaseTarget target, PoolOptions options)
    : m_target(std::move(target))
    , m_options(options)
    , m_state(std::make_unique<State>())
{
    m_options.max_connections = std::max<std::size_t>(1, m_options.max_connections);
    // With a minimum above the maximum, open() would hold all the connections allowed and then
    // wait for one more. A minimum of 8 with a maximum of 6 becomes 6.
    m_options.min_connections = std::min(m_options.min_connections, m_options.max_connections);
}

Pool::~Pool() = default;

Result<std::shared_ptr<Pool>> Pool::open(DatabaseTarget target, PoolOptions options)
{
    // The constructor is private, which rules out make_shared. A shared_ptr must own the pool
    // before acquire() runs, because that calls shared_from_this().
    std::shared_ptr<Pool> pool(new Pool(std::move(target), options));
    if (pool->m_target.kind == DatabaseTarget::Kind::Memory)
        pool->m_state->anchor = TRY(Connection::open(pool->m_target, pool->m_options.connection));

    auto const deadline = std::chrono::steady_clock::now() + pool->m_options.acquire_timeout;
    // Holds the leases during the loop. Were each one dropped at once, the next acquire() would
    // reuse the idle connection, and a minimum of 3 would open just one.
    std::vector<PooledConnection> opened;
    for (std::size_t i = 0; i < pool->m_options.min_connections; ++i) {
        if (std::chrono::steady_clock::now() > deadline)
            return make_error(Code::timed_out, "sqlite pool: timed out while opening connections");
        opened.push_back(TRY(pool->acquire()));
    }
    // Moves the connections to the idle list. With a minimum of 0 the check below opens the first
    // one, so a target that cannot be opened still fails here.
    opened.clear();
    { auto check = TRY(pool->acquire()); }
    return pool;
}

// Counts connections still being opened too, but not the anchor.
std::size_t Pool::size() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->open;
}

std::size_t Pool::idle_count() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->idle.size();
}

std::size_t Pool::waiting() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->waiters.size();
}

Result<PooledConnection> Pool::acquire()
{
    auto& state = *m_state;
    // Fixed once, so repeated wake-ups do not extend the wait. It bounds the queueing, not the
    // opening of a connection.
    auto const deadline = std::chrono::steady_clock::now() + m_options.acquire_timeout;
    // Declared before the lock, hence destroyed after it: retired connections are closed without
    // holding up other callers.
    std::vector<std::unique_ptr<Connection>> to_close;

    std::unique_lock lock(state.mutex);
    auto const ticket = state.next_ticket++;
    state.waiters.push_back(ticket);

    // Call with the mutex held, once per caller. A caller that times out may stand in the middle
    // of the queue, so its ticket is searched for; the notification lets a new front caller look
    // again.
    auto leave_queue = [&] {
        state.waiters.erase(std::find(state.waiters.begin(), state.waiters.end(), ticket));
        state.changed.notify_all();
    };

    for (;;) {
        if (state.closed) {
            leave_queue();
            return make_error(Code::unavailable, "sqlite pool: the database is closed");
        }
        if (state.waiters.front() == ticket) {
            auto const now = std::chrono::steady_clock::now();
            // Retire idle connections past their lifetime, and those idle too long while
            // more than the minimum stay open. The oldest idle ones sit at the front.
            for (auto it = state.idle.begin(); it != state.idle.end();) {
                bool const too_old = now - it->opened_at >= m_options.max_lifetime;
                // The count drops as the loop retires, so this stops at the minimum: with 4 open,
                // a minimum of 2 and 3 idle too long, two go and the third stays. The lifetime
                // limit ignores the minimum.
                bool const idle_too_long = now - it->idle_since >= m_options.idle_timeout && state.open > m_options.min_connections;
                if (too_old || idle_too_long) {
                    to_close.push_back(std::move(it->connection));
                    it = state.idle.erase(it);
                    --state.open;
                } else {
                    ++it;
                }
            }
            while (!state.idle.empty()) {
                // Takes the connection returned last, so that the surplus ages at the front until
                // it is retired.
                auto entry = std::move(state.idle.back());
                state.idle.pop_back();
                if (m_options.test_before_acquire && !entry.connection->is_alive()) {
                    to_close.push_back(std::move(entry.connection));
                    --state.open;
                    continue;
                }
                leave_queue();
                lock.unlock();
                to_close.clear();
                return PooledConnection(shared_from_this(), std::move(entry.connection), entry.opened_at);
            }
            if (state.open < m_options.max_connections) {
                // The place is reserved before the mutex is released for the slow opening. With a
                // maximum of 6 and 5 open, the next caller sees 6 and waits.
                ++state.open;
                leave_queue();
                lock.unlock();
                to_close.clear();
                auto connection = Connection::open(m_target, m_options.connection);
                if (!connection) {
                    lock.lock();
                    // Frees the reserved place and wakes the waiters, as one of them may now try
                    // to open.
                    --state.open;
                    state.changed.notify_all();
                    return std::unexpected(std::move(connection).error());
                }
                return PooledConnection(shared_from_this(), std::move(*connection), std::chrono::steady_clock::now());
            }
        }
        if (state.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            leave_queue();
            return make_error(Code::timed_out,
                fmt::format("sqlite pool: timed out after {} ms waiting for a connection", m_options.acquire_timeout.count()));
        }
    }
}

Result<Transaction> Pool::begin(TransactionMode mode)
{
    auto connection = TRY(acquire());
    return Transaction::begin(std::move(connection), mode);
}

void Pool::close(std::chrono::milliseconds wait, Checkpoint checkpoint)
{
    auto& state = *m_state;
    std::deque<State::Idle> idle;
    std::unique_ptr<Connection> anchor;
    bool lent_left = false;
    {
        std::unique_lock lock(state.mutex);
        state.closed = true;
        state.checkpoint_on_close = checkpoint;
        state.changed.notify_all();
        // Equal counts mean that none is lent or being opened: 3 open with 1 idle leaves two to
        // wait for. The wait releases the mutex, so give_back() can get in.
        state.changed.wait_for(lock, wait, [&] { return state.open == state.idle.size(); });
        lent_left = state.open != state.idle.size();
        // Leaves only the connections still out, which give_back() counts down as they return.
        state.open -= state.idle.size();
        idle.swap(state.idle);
        anchor = std::move(state.anchor);
    }
    if (checkpoint == Checkpoint::No) {
        for (auto const& entry : idle)
            entry.connection->keep_log_on_close();
        if (anchor)
            anchor->keep_log_on_close();
    } else if (lent_left && !idle.empty()) {
        // A connection still lent keeps the log open: what is committed goes into the file now.
        (void)idle.front().connection->execute_batch("PRAGMA wal_checkpoint(PASSIVE);");
    }
    // Ends before the anchor is destroyed at return, so an in-memory database outlives its idle
    // connections.
    idle.clear();
}

void Pool::give_back(std::unique_ptr<Connection> connection, std::chrono::steady_clock::time_point opened_at)
{
    bool keep = true;
    // Whoever left a transaction open (an early return, a forgotten commit) must not hand
    // the next caller a connection in the middle of it.
    if (connection->in_transaction())
        keep = connection->execute_batch("ROLLBACK").has_value() && !connection->in_transaction();
    auto const now = std::chrono::steady_clock::now();
    if (now - opened_at >= m_options.max_lifetime)
        keep = false;

    // Taken only now because the rollback above may be slow.
    std::unique_lock lock(m_state->mutex);
    if (keep && !m_state->closed) {
        m_state->idle.push_back({ std::move(connection), opened_at, now });
        m_state->changed.notify_all();
        return;
    }
    // Read under the mutex, as close() sets both fields; the closing itself happens outside it.
    bool const keep_log = m_state->closed && m_state->checkpoint_on_close == Checkpoint::No;
    lock.unlock();
    if (keep_log)
        connection->keep_log_on_close();
    // Closed before it is counted out: close() returns only once its last close (the one
    // that checkpoints) is done.
    connection.reset();
    lock.lock();
    --m_state->open;
    m_state->changed.notify_all();
}

}
