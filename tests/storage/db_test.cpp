// The database location, DATABASE_URL and the published pool.

#include "src/storage/db.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/files.hpp"
#include "tests/support/ordinary_user.hpp"

#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace ombrix::storage {
namespace {

using namespace std::chrono_literals;

// Each row gives a URL and the kind, path and open mode it must parse to. The query part is cut
// off and turned into the mode, so it must not show up in the expected path.
TEST(DatabaseUrl, ParsesPathsMemoryAndModes)
{
    struct Case {
        // Holds `__LINE__` of the row itself, so a failure in the shared loop body can be traced
        // back to the row that caused it.
        int line;
        std::string_view url;
        DatabaseTarget::Kind kind;
        std::string path;
        OpenMode mode;
    };
    using enum DatabaseTarget::Kind;
    // The escaped row expects `%41` to become `A` and `%3f` to become `?`, giving `/tmp/A?b.db`:
    // an escaped question mark belongs to the path and must not start the options. Memory targets
    // expect an empty path, even when the URL named one, as `x.db?mode=memory` does.
    for (auto const& row : std::vector<Case> {
             { __LINE__, "sqlite:///tmp/a.db", File, "/tmp/a.db", OpenMode::ReadWriteCreate },
             { __LINE__, "sqlite:relative.db", File, "relative.db", OpenMode::ReadWriteCreate },
             { __LINE__, "/plain/path.db", File, "/plain/path.db", OpenMode::ReadWriteCreate },
             { __LINE__, "sqlite:///tmp/%41%3fb.db", File, "/tmp/A?b.db", OpenMode::ReadWriteCreate },
             { __LINE__, "sqlite:///tmp/a.db?mode=ro", File, "/tmp/a.db", OpenMode::ReadOnly },
             { __LINE__, "sqlite:///tmp/a.db?mode=rw", File, "/tmp/a.db", OpenMode::ReadWrite },
             { __LINE__, "sqlite::memory:", Memory, "", OpenMode::ReadWriteCreate },
             { __LINE__, "sqlite://:memory:", Memory, "", OpenMode::ReadWriteCreate },
             { __LINE__, "sqlite://x.db?mode=memory", Memory, "", OpenMode::ReadWriteCreate },
         }) {
        SCOPED_TRACE(row.line);
        auto target = parse_database_url(row.url);
        // Must be fatal, since the checks below dereference `target`.
        ASSERT_TRUE(target.has_value()) << target.error().message;
        EXPECT_EQ(target->kind, row.kind);
        EXPECT_EQ(target->path.native(), row.path);
        EXPECT_EQ(target->mode, row.mode);
    }
}

TEST(DatabaseUrl, RefusesWhatItCannotOpenSafely)
{
    struct Case {
        int line;
        std::string_view url;
        std::string message;
    };
    // `%4` lacks its second digit and `%zz` is not hexadecimal, so both are malformed. `%00` is
    // well formed but decodes to NUL, which would cut the path short in a C string, hence its own
    // message.
    for (auto const& row : std::vector<Case> {
             { __LINE__, "", "database URL: no database path" },
             { __LINE__, "sqlite://", "database URL: no database path" },
             { __LINE__, "sqlite:///tmp/a.db?journal=off", "database URL: unknown option `journal`" },
             { __LINE__, "sqlite:///tmp/a.db?mode=wild", "database URL: unknown mode `wild`" },
             { __LINE__, "sqlite:///tmp/%4", "database URL: malformed percent-escape" },
             { __LINE__, "sqlite:///tmp/%zz", "database URL: malformed percent-escape" },
             { __LINE__, "sqlite:///tmp/a%00b", "database URL: NUL in the database path" },
         }) {
        SCOPED_TRACE(row.line);
        auto target = parse_database_url(row.url);
        ASSERT_FALSE(target.has_value());
        EXPECT_EQ(target.error().message, row.message);
    }
}

TEST(DatabaseFile, IsThisUsersOnlyInFoldersOfItsOwn)
{
    tests::also_as_ordinary_user();
    tests::TempDir temp;
    auto const path = database_path_in(temp / "data");
    EXPECT_EQ(path, temp / "data" / "ombrix" / "ombrix.db");
    // The connection has to stay open until the modes are read, because SQLite removes the `-wal`
    // and `-shm` files when the last connection closes cleanly.
    auto connection = Connection::open(DatabaseTarget::file(path)).value();
    // The write makes SQLite create its side files, so that there is something to check for every
    // suffix below.
    ASSERT_TRUE(connection->execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1);").has_value());
    EXPECT_EQ(tests::mode_of(temp / "data"), 0700u);
    EXPECT_EQ(tests::mode_of(temp / "data" / "ombrix"), 0700u);
    for (auto const* suffix : { "", "-wal", "-shm" })
        EXPECT_EQ(tests::mode_of(path.string() + suffix), 0600u) << suffix;
}

// A link at the database's path (a dotfile manager's, or one left dangling) is followed, as
// SQLite does; the database it makes at the far end is this user's only all the same.
TEST(DatabaseFile, OneMadeThroughALinkIsThisUsersOnly)
{
    tests::also_as_ordinary_user();
    tests::TempDir temp;
    auto const path = temp / "ombrix.db";
    auto const target = temp / "elsewhere.db";
    // Nothing exists at `target` yet, so the link is dangling when the database is opened.
    std::filesystem::create_symlink(target, path);
    auto connection = Connection::open(DatabaseTarget::file(path)).value();
    ASSERT_TRUE(connection->execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1);").has_value());
    // If the link had been replaced by a regular file, the database would sit at `path` and not at
    // the far end.
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    // SQLite names its side files after the resolved path, so they are looked for beside `target`,
    // not beside the link.
    for (auto const* suffix : { "", "-wal", "-shm" })
        EXPECT_EQ(tests::mode_of(target.string() + suffix), 0600u) << suffix;
}

TEST(DbPool, CallersBeforePublicationAllProceedAfterIt)
{
    tests::TempDir dir;
    // The slot outlives a single test, so it is emptied first; a pool left there would let the
    // early callers through at once.
    storage::testing::reset_pool_slot();
    auto& runtime = framework::Runtime::global();

    std::vector<std::future<PoolHandle>> early;
    for (int i = 0; i < 8; ++i)
        early.push_back(asio::co_spawn(runtime.io(), db_pool(), asio::use_future));
    // Publishing before all eight callers are waiting would let a slow one simply find the pool,
    // and the wake-up would go untested.
    while (storage::testing::pool_waiters() != early.size())
        std::this_thread::sleep_for(1ms);
    // A zero wait only polls: `timeout` means the caller has not been given a pool yet.
    for (auto& future : early)
        EXPECT_EQ(future.wait_for(0ms), std::future_status::timeout);

    auto published = runtime.block_on(init_database(DatabaseTarget::file(dir / "db")));
    ASSERT_TRUE(published.has_value()) << published.error().message;

    PoolHandle late = runtime.block_on(db_pool());
    ASSERT_NE(late, nullptr);
    // Compares handles, so all eight early callers must get the very pool that the late caller
    // got, not one of their own.
    for (auto& future : early)
        EXPECT_EQ(future.get(), late);
    EXPECT_EQ(storage::testing::pool_waiters(), 0u);
    storage::testing::reset_pool_slot();
}

TEST(DbPool, WithDbRunsTheWorkOnThePublishedPool)
{
    tests::TempDir dir;
    storage::testing::reset_pool_slot();
    auto& runtime = framework::Runtime::global();
    // The work is started while the slot is empty and its result comes back through the future. No
    // waiter count is checked here, so the test holds whether the coroutine reaches the pool
    // before or after publication.
    auto pending = asio::co_spawn(runtime.io(),
        with_db("probe", [](Pool& pool) { return pool.execute("CREATE TABLE t (x)"); }), asio::use_future);
    ASSERT_TRUE(runtime.block_on(init_database(DatabaseTarget::file(dir / "db"))).has_value());
    EXPECT_TRUE(pending.get().has_value());
    EXPECT_TRUE(std::filesystem::exists(dir / "db"));
    storage::testing::reset_pool_slot();
}

}
}
