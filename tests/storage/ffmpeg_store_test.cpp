// Single-row lookups and state changes of the FFmpeg tables on a real database file
// created by the start-up table steps.

#include "framework/runtime/runtime.hpp"
#include "src/storage/db.hpp"
#include "src/storage/ffmpeg_models.hpp"
#include "src/storage/ffmpeg_store.hpp"
#include "src/storage/ffmpeg_versions.hpp"
#include "src/storage/record_rows.hpp"
#include "tests/support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ombrix::storage {
namespace {

using ::testing::ElementsAre;

// The time the fixture's clock returns. Seeded rows carry `updated_at` 1, so a row holding this
// value was written by the call under test.
constexpr std::int64_t now = 1'750'000'000'000;

// Gives each test its own database file with three known builds. Members are destroyed in reverse
// order, so the fixture lets go of `m_pool` before `m_dir` goes away; keep the directory declared
// first.
class FfmpegStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pool = Pool::open(DatabaseTarget::file(m_dir / "ombrix.db")).value();
        // The init steps create the tables, so they must come before the seeding INSERT.
        ASSERT_TRUE(init_ffmpeg_versions(*m_pool, m_clock).has_value());
        ASSERT_TRUE(init_ffmpeg_models(*m_pool, m_clock).has_value());
        // a: installed and active; b: installed; c: failed, never installed.
        ASSERT_TRUE(m_pool->execute("INSERT INTO ffmpeg_versions (row_key, source, os, version, local_path, updated_at, "
                                    "download_state, installed, is_active) VALUES "
                                    "('a', 'builtin', 'windows', '7.0', '/a/ffmpeg', 1, 'downloaded', 1, 1), "
                                    "('b', 'builtin', 'windows', '7.1', '/b/ffmpeg', 1, 'downloaded', 1, 0), "
                                    "('c', 'backend', 'windows', '6.1', '/c/ffmpeg', 1, 'failed', 0, 0)")
                        .has_value());
    }

    // "key:state:installed:active:local_path" for every build, by key.
    std::vector<std::string> builds()
    {
        // The fixed order lets tests compare the whole list by position. `updated_at` is read too,
        // for a sixth field that says whether the row was stamped.
        auto query = m_pool->query("SELECT row_key, download_state, installed, is_active, local_path, updated_at "
                                   "FROM ffmpeg_versions ORDER BY row_key").value();
        return query.fetch_all([](Row const& row) {
            auto const v = read_row<records::FfmpegVersion>(row);
            // A missing path prints as `-`, and the last field is `now` only when the stamp equals
            // the fixture's clock. The seeded row `a` thus reads `a:downloaded:1:1:/a/ffmpeg:old`.
            return fmt::format("{}:{}:{}:{}:{}:{}", v.row_key, v.download_state, int(v.installed), int(v.is_active),
                v.local_path.value_or("-"), v.updated_at == now ? "now" : "old");
        }).value();
    }

    tests::TempDir m_dir;
    Clock m_clock = [] { return now; };
    std::shared_ptr<Pool> m_pool;
};

TEST_F(FfmpegStoreTest, NormalizesDownloadStates)
{
    struct Row {
        int line;
        std::string state;
        // Empty when the input is not a known state.
        std::optional<std::string_view> normalized;
    };
    // Outer whitespace is dropped, including some multi-byte UTF-8 characters, but a space inside
    // is kept, so `not downloaded` does not match `not_downloaded`. The last literal is split in
    // two because `f` is a hex digit and would otherwise be read as part of the escape before it.
    Row const rows[] = {
        { __LINE__, "downloaded", "downloaded" },
        { __LINE__, " \tDownloaded\n", "downloaded" },
        { __LINE__, "\xe3\x80\x80NOT_DOWNLOADED\xc2\xa0", "not_downloaded" },
        { __LINE__, "Downloading", "downloading" },
        { __LINE__, "FAILED\xe2\x80\xa8", "failed" },
        { __LINE__, "Done", std::nullopt },
        { __LINE__, "not downloaded", std::nullopt },
        { __LINE__, "", std::nullopt },
        // Only ASCII letters fold: a dotted capital I stays what it is.
        { __LINE__, "fa\xc4\xb0led", std::nullopt },
        { __LINE__, "\xe2\x80\x8b" "failed", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(normalize_download_state(row.state), row.normalized);
    }
}

// Every row compares all three builds, so a change that spills over to another build fails as well
// as a wrong one.
TEST_F(FfmpegStoreTest, SetsBuildState)
{
    struct Row {
        int line;
        std::string key;
        std::string state;
        // The expected error message; empty means the call must succeed.
        std::string fault;
        std::vector<std::string> after;
    };
    // Must match what the UPDATE at the top of the loop restores, since refused calls are compared
    // with it.
    std::vector<std::string> const unchanged { "a:downloaded:1:1:/a/ffmpeg:old", "b:downloaded:1:0:/b/ffmpeg:old",
        "c:failed:0:0:/c/ffmpeg:old" };
    // Setting `a` to `downloaded` keeps it installed but takes away its active flag: `1:1` becomes
    // `1:0`. `failed` clears both flags on `b`. The path stays in each case. An invalid state is
    // quoted in the error as it was given, spaces included, and the key `A` does not find `a`.
    Row const rows[] = {
        { __LINE__, "a", "  Downloaded ", "", { "a:downloaded:1:0:/a/ffmpeg:now", unchanged[1], unchanged[2] } },
        { __LINE__, "b", "failed", "", { unchanged[0], "b:failed:0:0:/b/ffmpeg:now", unchanged[2] } },
        { __LINE__, "c", "NOT_DOWNLOADED", "", { unchanged[0], unchanged[1], "c:not_downloaded:0:0:/c/ffmpeg:now" } },
        { __LINE__, "a", "Done", "invalid download state: Done", unchanged },
        { __LINE__, "a", " Done ", "invalid download state:  Done ", unchanged },
        { __LINE__, "x", "failed", "ffmpeg version not found", unchanged },
        { __LINE__, "A", "failed", "ffmpeg version not found", unchanged },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        // Puts the seeded state back before each row, so rows do not depend on their order. In SQL
        // the first `=` assigns and the rest compares: `is_active = row_key = 'a'` stores 1 for
        // `a` and 0 for the others.
        ASSERT_TRUE(m_pool->execute("UPDATE ffmpeg_versions SET download_state = CASE row_key WHEN 'c' THEN 'failed' ELSE "
                                    "'downloaded' END, installed = row_key != 'c', is_active = row_key = 'a', updated_at = 1")
                        .has_value());
        auto const result = set_ffmpeg_download_state(*m_pool, row.key, row.state, m_clock);
        EXPECT_EQ(result ? std::string() : result.error().message, row.fault);
        EXPECT_EQ(builds(), row.after);
    }
}

TEST_F(FfmpegStoreTest, ActivationLeavesExactlyOneActiveBuild)
{
    // Build `c` starts as failed and not installed, and activation also makes it downloaded and
    // installed. `a` loses its active flag but keeps its old stamp, so clearing the flag does not
    // count as an update.
    ASSERT_TRUE(activate_ffmpeg_version_row(*m_pool, "c", m_clock).has_value());
    EXPECT_THAT(builds(), ElementsAre("a:downloaded:1:0:/a/ffmpeg:old", "b:downloaded:1:0:/b/ffmpeg:old",
                              "c:downloaded:1:1:/c/ffmpeg:now"));
    ASSERT_TRUE(activate_ffmpeg_version_row(*m_pool, "b", m_clock).has_value());
    EXPECT_THAT(builds(), ElementsAre("a:downloaded:1:0:/a/ffmpeg:old", "b:downloaded:1:1:/b/ffmpeg:now",
                              "c:downloaded:1:0:/c/ffmpeg:now"));

    // An unknown key (or one differing only in case) rolls the clearing back.
    for (std::string key : { "zz", "B", "" }) {
        SCOPED_TRACE(key);
        auto const result = activate_ffmpeg_version_row(*m_pool, key, m_clock);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, "ffmpeg version not found");
        EXPECT_THAT(builds(), ElementsAre("a:downloaded:1:0:/a/ffmpeg:old", "b:downloaded:1:1:/b/ffmpeg:now",
                                  "c:downloaded:1:0:/c/ffmpeg:now"));
    }
    // The connection went back with no transaction left open.
    auto connection = m_pool->acquire().value();
    EXPECT_FALSE(connection->in_transaction());
}

// A lookup has two layers: the outer result tells whether the query worked, the inner optional
// whether a row was found. A key that matches nothing is therefore an empty success, not an error.
TEST_F(FfmpegStoreTest, LooksUpByExactKey)
{
    auto const found = get_ffmpeg_version(*m_pool, "b").value();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->version, "7.1");
    EXPECT_EQ(found->local_path, "/b/ffmpeg");
    // The seeding INSERT leaves this column out, and its NULL must arrive as an empty optional.
    EXPECT_EQ(found->published_at, std::nullopt);
    EXPECT_TRUE(found->installed);
    // Keys are neither case-folded nor trimmed, unlike download states.
    EXPECT_FALSE(get_ffmpeg_version(*m_pool, "B").value().has_value());
    EXPECT_FALSE(get_ffmpeg_version(*m_pool, " b").value().has_value());

    // Taking the id and name from the built-in list keeps the test valid when that list changes,
    // as long as it has an entry.
    auto const model_id = std::string(builtin_models[0].id);
    auto const model = get_model(*m_pool, model_id).value();
    ASSERT_TRUE(model.has_value());
    EXPECT_EQ(model->name, builtin_models[0].name);
    EXPECT_FALSE(get_model(*m_pool, "no-such-model").value().has_value());
}

TEST_F(FfmpegStoreTest, SetsModelState)
{
    auto const id = std::string(builtin_models[0].id);
    // Reads the row again on every call, so each check sees what the latest change stored.
    auto const local_path = [&] { return get_model(*m_pool, id).value()->local_path; };
    // Plants a known path directly, so that the steps below can show which states keep it and
    // which drop it.
    ASSERT_TRUE(m_pool->execute("UPDATE ffmpeg_models SET local_path = '/m/model.bin' WHERE id = ?1", id).has_value());

    ASSERT_TRUE(set_model_download_state(*m_pool, id, " Downloaded", m_clock).has_value());
    auto model = get_model(*m_pool, id).value().value();
    EXPECT_EQ(model.download_state, "downloaded");
    EXPECT_TRUE(model.installed);
    EXPECT_EQ(model.updated_at, now);
    EXPECT_EQ(local_path(), "/m/model.bin");

    // A failed model is no longer installed, yet its path stays.
    ASSERT_TRUE(set_model_download_state(*m_pool, id, "failed", m_clock).has_value());
    EXPECT_FALSE(get_model(*m_pool, id).value()->installed);
    EXPECT_EQ(local_path(), "/m/model.bin");

    // This state does clear the path, unlike for builds, where `c` keeps `/c/ffmpeg` when set to
    // the same state.
    ASSERT_TRUE(set_model_download_state(*m_pool, id, "not_downloaded", m_clock).has_value());
    EXPECT_EQ(local_path(), std::nullopt);

    auto const invalid = set_model_download_state(*m_pool, id, "gone ", m_clock);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().message, "invalid model download state: gone ");
    // The refused call must leave the state from the step before.
    EXPECT_EQ(get_model(*m_pool, id).value()->download_state, "not_downloaded");

    // The state is valid here, so the error can only come from the missing row.
    auto const missing = set_model_download_state(*m_pool, "no-such-model", "failed", m_clock);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "ffmpeg model not found");
}

// Uses the overloads that take no pool and fetch the published one themselves, so it runs without
// the fixture. Invalid states are tried first, while the slot is empty, and the working calls
// after publication.
TEST(FfmpegStoreShared, InvalidStatesNeverWaitForThePool)
{
    storage::testing::reset_pool_slot();
    auto& runtime = framework::Runtime::global();
    // Nothing is published: anything that took the pool would wait here for ever.
    auto const build = runtime.block_on(set_ffmpeg_download_state("a", "Done"));
    EXPECT_EQ(build.error().message, "invalid download state: Done");
    auto const model = runtime.block_on(set_model_download_state("m", " x"));
    EXPECT_EQ(model.error().message, "invalid model download state:  x");

    tests::TempDir dir;
    ASSERT_TRUE(runtime.block_on(init_database(DatabaseTarget::file(dir / "ombrix.db"))).has_value());
    auto pool = runtime.block_on(db_pool());
    // Only the versions table is needed, as no later call here touches the models.
    ASSERT_TRUE(init_ffmpeg_versions(*pool, [] { return now; }).has_value());
    // State, flags and path are left to the column defaults, so the active flag checked below has
    // to come from the activation.
    ASSERT_TRUE(pool->execute("INSERT INTO ffmpeg_versions (row_key, source, os, version, updated_at) "
                              "VALUES ('a', 's', 'windows', '7', 1)").has_value());
    ASSERT_TRUE(runtime.block_on(activate_ffmpeg_version_row("a")).has_value());
    auto const active = runtime.block_on(get_ffmpeg_version("a")).value();
    ASSERT_TRUE(active.has_value());
    EXPECT_TRUE(active->is_active);
    // No clock is passed to this overload, so the exact stamp is unknown; it only has to be later
    // than the seeded 1.
    EXPECT_GT(active->updated_at, 1);
    // With a valid state the call does go on to the table, and there finds no such key.
    EXPECT_EQ(runtime.block_on(set_ffmpeg_download_state("zz", "failed")).error().message, "ffmpeg version not found");
    // Empties the shared slot again, so a later test does not pick up a pool on this test's
    // directory.
    storage::testing::reset_pool_slot();
}

}
}
