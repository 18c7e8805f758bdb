// The RAII layer over SQLite: connections, statements, rows, transactions and the pool,
// all on real database files.

#include "src/storage/pool.hpp"
#include "tests/support/temp_dir.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <atomic>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace ombrix::storage {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Opens a single connection with no pool around it and throws when that fails, so a test can use
// the result unchecked. The connection and statement tests work on such a connection directly,
// while the transaction and pool tests go through Pool::open and use this helper to look at a file
// from outside the pool. Each test works on a database of its own, mostly a file in a temporary
// directory, and many set a limit or timeout to zero or one so that the rule under test shows at
// once.
std::unique_ptr<Connection> open_file(std::filesystem::path const& path, ConnectionOptions options = {})
{
    auto connection = Connection::open(DatabaseTarget::file(path), options);
    if (!connection)
        throw std::runtime_error(connection.error().message);
    return std::move(*connection);
}

std::string text_of(Connection& connection, std::string_view sql)
{
    auto statement = connection.query(sql).value();
    // The lambda copies the text because SQLite's column memory lasts only until the statement
    // steps again or is reset.
    auto row = statement.fetch_optional([](Row const& row) { return std::string(row.text(0)); }).value();
    return row.value_or("<none>");
}

// Gives -1 for no row, a value that none of the counts and settings checked here expect.
std::int64_t int_of(Connection& connection, std::string_view sql)
{
    auto statement = connection.query(sql).value();
    return statement.fetch_optional([](Row const& row) { return row.int64(0); }).value().value_or(-1);
}

TEST(Connection, AppliesTheProgramsSettingsAndCreatesTheFile)
{
    tests::TempDir dir;
    auto connection = open_file(dir / "new.db");
    EXPECT_TRUE(std::filesystem::exists(dir / "new.db"));
    EXPECT_EQ(text_of(*connection, "PRAGMA journal_mode"), "wal");
    // FULL: a commit is on the disk before it is reported.
    EXPECT_EQ(int_of(*connection, "PRAGMA synchronous"), 2);
    // SQLite keeps this setting per connection, so it has to be applied on every open, not once
    // per file.
    EXPECT_EQ(int_of(*connection, "PRAGMA foreign_keys"), 1);
    // The default in milliseconds, since open_file was given no options.
    EXPECT_EQ(int_of(*connection, "PRAGMA busy_timeout"), 3000);
}

TEST(Connection, OpensAPathByteForByteNeverAsAUrl)
{
    tests::TempDir dir;
    struct Case {
        int line;
        std::string folder;
    };
    // Each folder name would go wrong if the path were read as a URL: %41 decodes to A, the text
    // after ? would become an option asking for read-only access, and file: is a scheme. The byte
    // e9 at the end of the third name is not valid UTF-8 and must pass through unchanged.
    for (auto const& row : std::vector<Case> {
             { __LINE__, "%41" },
             { __LINE__, "what?mode=ro" },
             { __LINE__, std::string("caf\xe9", 4) },
             { __LINE__, "file:x" },
         }) {
        SCOPED_TRACE(row.line);
        auto folder = dir / row.folder;
        std::filesystem::create_directories(folder);
        auto connection = open_file(folder / "ombrix.db");
        // A write shows that the database opened for writing, which mode=ro taken as an option
        // would prevent.
        ASSERT_TRUE(connection->execute("CREATE TABLE t (x)").has_value());
        EXPECT_TRUE(std::filesystem::exists(folder / "ombrix.db"));
    }
    // Nothing was created under a decoded or truncated name.
    EXPECT_FALSE(std::filesystem::exists(dir / "A"));
    EXPECT_FALSE(std::filesystem::exists(dir / "what"));
}

TEST(Statement, BindsEachKindAndReadsItBackWithItsStorageClass)
{
    tests::TempDir dir;
    auto connection = open_file(dir / "db");
    // The leading zero byte would cut the blob short if its length were taken from a terminator.
    std::array<std::byte, 3> const bytes { std::byte { 0 }, std::byte { 0xff }, std::byte { 7 } };
    std::optional<std::string> const some = "opt";
    std::optional<std::int64_t> const none;

    // Arguments bind in order, the first to ?1. The integer, -(2^40), does not fit in 32 bits, so
    // a narrower bind or read would change it. An empty optional binds as NULL, and a filled one
    // as its value.
    auto statement = connection->query("SELECT ?1 AS i, ?2 AS r, ?3 AS t, ?4 AS e, ?5 AS b, ?6 AS n, ?7 AS s, ?8 AS o",
                                   std::int64_t { -(1ll << 40) }, 2.5, "héllo", std::string_view(), Blob { bytes }, nullptr, some, none)
                         .value();
    // True means a row is ready to read. The step at the end of the test gives false because the
    // query has only one.
    ASSERT_TRUE(statement.step().value());
    Row row = statement.row();
    ASSERT_EQ(row.column_count(), 8);
    EXPECT_EQ(row.column_name(2), "t");

    EXPECT_EQ(row.type(0), ColumnType::Integer);
    EXPECT_EQ(row.int64(0), -(1ll << 40));
    EXPECT_EQ(row.type(1), ColumnType::Real);
    EXPECT_EQ(row.real(1), 2.5);
    EXPECT_EQ(row.type(2), ColumnType::Text);
    EXPECT_EQ(row.text(2), "héllo");
    // An empty text stays a text, not NULL.
    EXPECT_EQ(row.type(3), ColumnType::Text);
    EXPECT_EQ(row.text(3), "");
    EXPECT_EQ(row.type(4), ColumnType::Blob);
    EXPECT_TRUE(std::ranges::equal(row.blob(4), bytes));
    EXPECT_TRUE(row.is_null(5));
    EXPECT_EQ(row.text(6), "opt");
    EXPECT_TRUE(row.is_null(7));
    // Out of range reads as NULL rather than touching freed memory.
    EXPECT_EQ(row.type(8), ColumnType::Null);
    EXPECT_FALSE(statement.step().value());
}

TEST(Statement, FindsColumnsByExactName)
{
    tests::TempDir dir;
    auto connection = open_file(dir / "db");
    // Two columns share the name "name", and the lookup gives the first, index 0 and not 2. Case
    // counts, so NAME matches none of them.
    auto statement = connection->query("SELECT 1 AS name, 2 AS Name, 3 AS name").value();
    ASSERT_TRUE(statement.step().value());
    EXPECT_EQ(statement.row().index_of("name"), 0);
    EXPECT_EQ(statement.row().index_of("Name"), 1);
    EXPECT_EQ(statement.row().index_of("NAME"), std::nullopt);
}

TEST(Statement, IsPreparedOnceAndComesBackResetWithBindingsCleared)
{
    tests::TempDir dir;
    auto connection = open_file(dir / "db");
    ASSERT_TRUE(connection->execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3);").has_value());
    // ORDER BY fixes the row order, so the values of x below show exactly how far each statement
    // has stepped.
    constexpr std::string_view sql = "SELECT x, ?1 FROM t ORDER BY x";
    {
        auto statement = connection->query(sql, 42).value();
        ASSERT_TRUE(statement.step().value());
        EXPECT_EQ(statement.row().int64(0), 1);
        // The same text while the first lease is out: a private statement of its own.
        auto nested = connection->query(sql, 7).value();
        ASSERT_TRUE(nested.step().value());
        EXPECT_EQ(nested.row().int64(1), 7);
        // The outer statement goes on to its second row. Had the nested query shared its cursor,
        // the outer position and binding would have been disturbed.
        ASSERT_TRUE(statement.step().value());
        EXPECT_EQ(statement.row().int64(0), 2);
    }
    // Prepared without arguments after the earlier leases have ended. Starting at 1 again shows
    // the rewind, and NULL in the second column shows that neither 42 nor 7 was left bound.
    auto again = connection->prepare(sql).value();
    ASSERT_TRUE(again.step().value());
    EXPECT_EQ(again.row().int64(0), 1);
    EXPECT_TRUE(again.row().is_null(1));
}

TEST(Statement, ReportsFailuresWithTheOperationAndSqlitesText)
{
    tests::TempDir dir;
    auto connection = open_file(dir / "db");
    struct Case {
        int line;
        std::string_view sql;
        std::string message;
    };
    // The prefix tells the stage that failed. The first three are refused before anything runs,
    // while the overflow in abs appears only when the statement is stepped.
    for (auto const& row : std::vector<Case> {
             { __LINE__, "SELECT * FROM missing", "sqlite3_prepare_v3: no such table: missing" },
             { __LINE__, "SELECT 1; SELECT 2", "sqlite3_prepare_v3: more than one statement" },
             { __LINE__, "", "sqlite3_prepare_v3: empty statement" },
             { __LINE__, "SELECT abs(-9223372036854775807 - 1)", "sqlite3_step: integer overflow" },
         }) {
        SCOPED_TRACE(row.line);
        auto result = connection->execute(row.sql);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, row.message);
    }
    // The statement has one parameter, so the second value would go to index 2, which does not
    // exist.
    auto extra = connection->execute("SELECT ?1", 1, 2);
    ASSERT_FALSE(extra.has_value());
    EXPECT_EQ(extra.error().message, "sqlite3_bind: column index out of range");
}

TEST(Transaction, ImmediateTakesTheWriteLockAtBegin)
{
    tests::TempDir dir;
    // With no busy timeout, a lock conflict is reported at once and not after the default wait of
    // 3000 ms.
    auto pool = Pool::open(DatabaseTarget::file(dir / "db"), { .connection = { .busy_timeout = 0ms } }).value();
    ASSERT_TRUE(pool->execute("CREATE TABLE t (x)").has_value());

    // Nothing has been written yet, but the lock is already held, so a rival fails at its own
    // begin and not halfway through its work.
    auto writer = pool->begin().value();
    auto second = pool->begin();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, "sqlite3_exec: database is locked");
    EXPECT_EQ(second.error().code, Code::unavailable);

    // The writer keeps its connection, so this runs on another one. With no BEGIN of its own it
    // meets the lock when stepped, hence the different prefix from the failed begin.
    auto insert = pool->execute("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(insert.has_value());
    EXPECT_EQ(insert.error().message, "sqlite3_step: database is locked");

    // A deferred one only reads, so it starts fine beside the writer.
    EXPECT_TRUE(pool->begin(TransactionMode::Deferred).has_value());
}

TEST(Transaction, CommitsOrRollsBackWhenGivenUp)
{
    tests::TempDir dir;
    auto pool = Pool::open(DatabaseTarget::file(dir / "db")).value();
    ASSERT_TRUE(pool->execute("CREATE TABLE t (x)").has_value());
    {
        // Goes out of scope without a commit, which must undo the insert of 1.
        auto transaction = pool->begin().value();
        ASSERT_TRUE(transaction.execute("INSERT INTO t VALUES (1)").has_value());
    }
    {
        auto transaction = pool->begin().value();
        ASSERT_TRUE(transaction.execute("INSERT INTO t VALUES (2)").has_value());
        ASSERT_TRUE(transaction.commit().has_value());
    }
    auto connection = pool->acquire().value();
    // group_concat joins every x, so one query checks both blocks: only the committed row gives
    // "2", while two surviving rows would give a list of both values.
    EXPECT_EQ(int_of(*connection, "SELECT group_concat(x) FROM t"), 2);
}

TEST(Pool, RollsBackAConnectionHandedBackInsideATransaction)
{
    tests::TempDir dir;
    // With a single connection allowed, the second acquire can't be served by another one opened
    // beside the first.
    auto pool = Pool::open(DatabaseTarget::file(dir / "db"), { .max_connections = 1 }).value();
    ASSERT_TRUE(pool->execute("CREATE TABLE t (x)").has_value());
    {
        auto connection = pool->acquire().value();
        // BEGIN is sent as plain SQL, so no Transaction object exists to undo it. The rollback has
        // to come from handing the connection back.
        ASSERT_TRUE(connection->execute_batch("BEGIN; INSERT INTO t VALUES (1);").has_value());
        ASSERT_TRUE(connection->in_transaction());
    }
    auto connection = pool->acquire().value();
    EXPECT_FALSE(connection->in_transaction());
    EXPECT_EQ(int_of(*connection, "SELECT count(*) FROM t"), 0);
    // And the write lock is free again for another connection of another pool.
    auto other = open_file(dir / "db", { .busy_timeout = 0ms });
    EXPECT_TRUE(other->execute("INSERT INTO t VALUES (2)").has_value());
}

TEST(Pool, NeverOpensMoreThanItsMaximumAndTimesOutWaiting)
{
    tests::TempDir dir;
    // Only the timeout is set, so the six connections below are the pool's default maximum.
    auto pool = Pool::open(DatabaseTarget::file(dir / "db"), { .acquire_timeout = 100ms }).value();
    std::vector<PooledConnection> held;
    for (int i = 0; i < 6; ++i)
        held.push_back(pool->acquire().value());
    EXPECT_EQ(pool->size(), 6u);

    auto seventh = pool->acquire();
    ASSERT_FALSE(seventh.has_value());
    EXPECT_EQ(seventh.error().message, "sqlite pool: timed out after 100 ms waiting for a connection");
    EXPECT_EQ(seventh.error().code, Code::timed_out);
    // A caller that timed out must leave the queue, or it would still be counted as waiting.
    EXPECT_EQ(pool->waiting(), 0u);

    // Destroying the handle returns its connection. The next acquire reuses that place, so the
    // size stays 6.
    held.pop_back();
    EXPECT_TRUE(pool->acquire().has_value());
    EXPECT_EQ(pool->size(), 6u);
}

TEST(Pool, ServesWaitersInTheOrderTheyAsked)
{
    tests::TempDir dir;
    auto pool = Pool::open(DatabaseTarget::file(dir / "db"), { .max_connections = 1 }).value();
    // Holding the only connection forces every thread below to wait in the queue.
    std::optional<PooledConnection> held = pool->acquire().value();

    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // i is captured by value because the loop changes it while the threads are still waiting.
        threads.emplace_back([&, i] {
            // Declared before the lock, so it is destroyed after it: a thread records its number
            // before its connection goes back. With one connection, the next thread can't be
            // served until then, and order shows the true sequence.
            auto connection = pool->acquire();
            std::lock_guard lock(mutex);
            order.push_back(connection ? i : -1);
        });
        // Queue them one after the other.
        while (pool->waiting() != static_cast<std::size_t>(i + 1))
            std::this_thread::yield();
    }
    // Handing the connection back starts the chain, and each thread then passes it on to the next.
    // This must come before the joins, or they would wait for threads that are still queued.
    held.reset();
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(order, (std::vector<int> { 0, 1, 2, 3 }));
}

TEST(Pool, RetiresConnectionsPastTheirLifetimeAndKeepsTheMinimumWhenIdle)
{
    tests::TempDir dir;
    // A lifetime of zero has already run out when the connection comes back, so it is closed and
    // the pool drops to 0, with no minimum kept.
    auto short_lived = Pool::open(DatabaseTarget::file(dir / "a"), { .max_lifetime = 0ms }).value();
    { auto connection = short_lived->acquire().value(); }
    EXPECT_EQ(short_lived->size(), 0u);

    auto idle = Pool::open(DatabaseTarget::file(dir / "b"), { .idle_timeout = 0ms }).value();
    {
        auto first = idle->acquire().value();
        auto second = idle->acquire().value();
    }
    // Both connections are still there after being handed back, although the idle limit is zero.
    EXPECT_EQ(idle->size(), 2u);
    { auto connection = idle->acquire().value(); }
    // Another acquire and return drops the surplus connection, but one stays, however long it has
    // been idle.
    EXPECT_EQ(idle->size(), 1u);
}

TEST(Pool, AnInMemoryDatabaseIsOneDatabaseForEveryConnection)
{
    // A zero lifetime closes each lent connection on its return. SQLite drops an in-memory
    // database with its last connection, so the data lives on only if something besides the lent
    // connections keeps it open.
    auto pool = Pool::open(DatabaseTarget::memory(), { .max_lifetime = 0ms }).value();
    {
        auto first = pool->acquire().value();
        ASSERT_TRUE(first->execute("CREATE TABLE shared (x)").has_value());
        ASSERT_TRUE(first->execute("INSERT INTO shared VALUES (1)").has_value());
        // Taken while first is still out, so this is a second connection, and it must see the same
        // table.
        auto second = pool->acquire().value();
        EXPECT_EQ(int_of(*second, "SELECT count(*) FROM shared"), 1);
    }
    // Every lent connection has been retired; the data is still there.
    EXPECT_EQ(pool->size(), 0u);
    auto later = pool->acquire().value();
    EXPECT_EQ(int_of(*later, "SELECT count(*) FROM shared"), 1);

    // A second in-memory pool gets a database of its own, so the table shared does not exist
    // there.
    auto other = Pool::open(DatabaseTarget::memory()).value();
    EXPECT_FALSE(other->execute("SELECT * FROM shared").has_value());
}

TEST(Pool, ClosingWaitsForALentConnectionAndLeavesEveryRowInTheFileAlone)
{
    tests::TempDir dir;
    auto pool = Pool::open(DatabaseTarget::file(dir / "db")).value();
    ASSERT_TRUE(pool->execute("CREATE TABLE t (x)").has_value());
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(pool->execute("INSERT INTO t VALUES (?1)", i).has_value());
    // The write-ahead log is present before closing, so rows may still be outside the main file.
    // That gives the copy at the end something to prove.
    ASSERT_TRUE(std::filesystem::exists(dir / "db-wal"));
    // The optional lets the other thread hand the connection back with reset at a moment of its
    // choosing.
    auto lent = std::make_optional(pool->acquire().value());
    std::thread returning([&] {
        // The delay gives close time to start while the connection is still out.
        std::this_thread::sleep_for(100ms);
        lent.reset();
    });
    // The 10 s are an upper limit on the wait. The connection comes back after about 100 ms, and
    // the size must then be 0.
    pool->close(10s);
    returning.join();
    EXPECT_EQ(pool->size(), 0u);
    auto refused = pool->acquire();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "sqlite pool: the database is closed");

    // What a backup of the database file alone holds.
    EXPECT_FALSE(std::filesystem::exists(dir / "db-wal"));
    std::filesystem::create_directories(dir / "copy");
    // Only the main file is copied, without a log beside it, so finding all 50 rows shows that
    // closing moved them into it.
    std::filesystem::copy_file(dir / "db", dir / "copy" / "db");
    auto copy = open_file(dir / "copy" / "db");
    EXPECT_EQ(int_of(*copy, "SELECT count(*) FROM t"), 50);
}

TEST(Pool, FailsToOpenWhenTheFileCannotBeCreated)
{
    tests::TempDir dir;
    // A regular file stands where the path needs a folder, so the open fails whatever permissions
    // the test runs with.
    std::ofstream(dir / "ombrix") << "a file, not a folder";
    // The failure comes from Pool::open itself and not from a later acquire, so a caller learns of
    // a bad path at once.
    auto pool = Pool::open(DatabaseTarget::file(dir / "ombrix" / "ombrix.db"));
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().message, "sqlite3_open_v2: unable to open database file");
}

}
}
