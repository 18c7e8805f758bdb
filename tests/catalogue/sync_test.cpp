// The catalogue synchronisation on a real database file against the loopback stand-in:
// the server's list or the built-in one, updates in place, the prune and its protected
// rows, and what a database error leaves behind.

#include "src/app_setup.hpp"
#include "src/commands/ffmpeg_versions.hpp"
#include "src/services/catalogue_sync.hpp"
#include "src/storage/init.hpp"
#include "framework/log/log.hpp"
#include "tests/catalogue/catalogue_db.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/stand_in_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ombrix::services {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;

constexpr auto server_keys = { "stand-in|linux|7.1|x86_64|http://127.0.0.1/builds/ffmpeg-7.1-amd64.tar.xz",
    "stand-in|linux|8.1|arm64|http://127.0.0.1/builds/ffmpeg-8.1-linuxarm64.tar.xz",
    "stand-in|linux|8.1|x86_64|http://127.0.0.1/builds/ffmpeg-8.1-linux64.tar.xz",
    "stand-in|windows|8.1|x86_64|http://127.0.0.1/builds/ffmpeg-8.1-win64.zip" };

// The sync takes its endpoint from OMBRIX_FFMPEG_SOURCES_URL and not from an argument, so the
// fixture steers it through the environment and changes the server's answers with set(). Both the
// environment and the suite-wide server outlive a single test, which is why they are put back
// around each one.
class CatalogueSync : public tests::CatalogueDb {
protected:
    static void SetUpTestSuite() { s_server = tests::StandInServer::start(); }
    static void TearDownTestSuite() { s_server.reset(); }
    void SetUp() override
    {
        CatalogueDb::SetUp();
        // Clears the failure switches an earlier test may have set, since the server lives on
        // between tests.
        s_server->reset();
        point_at(versions());
    }
    void TearDown() override
    {
        // The variable belongs to the process and would otherwise steer syncs in tests that run
        // later.
        unsetenv("OMBRIX_FFMPEG_SOURCES_URL");
        CatalogueDb::TearDown();
    }

    static std::string versions() { return s_server->url("/api/app/ffmpeg/versions"); }
    // The last argument makes setenv overwrite, which a test needs when it points elsewhere after
    // SetUp has already set the variable.
    static void point_at(std::string const& endpoints) { setenv("OMBRIX_FFMPEG_SOURCES_URL", endpoints.c_str(), 1); }
    static void set(json switches) { s_server->control("catalogue", switches); }

    Result<FfmpegSyncOutcome> sync()
    {
        // No budget is given here; the tests about the budget call the sync function directly.
        return run(sync_ffmpeg_versions_from_backend({ .timeout = std::chrono::milliseconds(1500) }));
    }

    static std::vector<std::string> all_server_keys() { return { server_keys.begin(), server_keys.end() }; }

    static inline std::unique_ptr<tests::StandInServer> s_server;
};

TEST_F(CatalogueSync, AStartWithTheServerUpFillsTheTableFromIt)
{
    // Empties the pool slot so that db_pool() below hands back the pool this start opens.
    storage::testing::reset_pool_slot();
    storage::StorageInit init { .target = storage::DatabaseTarget::file(database_file()), .pool = {},
        .sync_catalogue = ombrix::sync_catalogue_at_start, .clock = {} };
    auto started = run(storage::run_storage_init(std::move(init)));
    ASSERT_TRUE(started.has_value()) << started.error().message;
    m_pool = run(storage::db_pool());

    EXPECT_EQ(keys(), all_server_keys());
    for (auto const& row : stored()) {
        SCOPED_TRACE(row.row_key);
        // A row the sync inserts begins with no local state: not downloaded, not installed, not
        // active and without a path.
        EXPECT_EQ(row.download_state, "not_downloaded");
        EXPECT_FALSE(row.installed || row.is_active || row.local_path);
        EXPECT_GT(row.updated_at, 1);
    }
    auto const seen = s_server->requests();
    // One request serves the whole sync. It asks for linux, yet the windows row of the answer is
    // stored as well, as the key list above shows. The size is asserted because the next line
    // indexes the list.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["query"]["os"], "linux");
}

TEST_F(CatalogueSync, AServerDownOrFailingGivesTheBuiltInRowsAndTheFallbackMessage)
{
    struct Case {
        // The table row's own source line, put into the trace so that a failure points at the case
        // and not at the loop.
        int line;
        std::string endpoints;
        json switches;
        std::string failure;
    };
    // Three ways to fail: nothing answers at the address, the server answers with an error status,
    // and the server answers but no row is usable. Each gives its reason after "endpoint => ".
    Case const cases[] = {
        { __LINE__, "http://127.0.0.1:9/api", json::object(), "http://127.0.0.1:9/api => request failed: " },
        { __LINE__, versions(), { { "versions", { { "fail", "status" }, { "status", 503 } } } }, versions() + " => http 503 Service Unavailable" },
        { __LINE__, versions(), { { "versions", { { "fail", "no_valid_rows" } } } }, versions() + " => no valid ffmpeg rows" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.line);
        // Each case starts from an empty table; rows left by the case before would hide whether
        // this fallback wrote its own 23.
        exec("DELETE FROM ffmpeg_versions");
        point_at(row.endpoints);
        set(row.switches);
        auto const outcome = sync();
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        EXPECT_FALSE(outcome->from_backend);
        // Only the start is compared, because the text after "request failed: " comes from the
        // transport and is not fixed here.
        EXPECT_THAT(outcome->message, StartsWith("backend sync failed (" + row.failure));
        EXPECT_THAT(outcome->message, EndsWith("), fallback to built-in sources"));
        EXPECT_EQ(outcome->fetched, 23u);
        EXPECT_EQ(outcome->updated, 23u);
        EXPECT_EQ(outcome->removed, 0u);

        auto const rows = stored();
        ASSERT_EQ(rows.size(), 23u);
        std::set<std::string> oses;
        for (auto const& stored_row : rows) {
            oses.insert(stored_row.os);
            EXPECT_EQ(stored_row.download_state, "not_downloaded");
        }
        // The set sorts the names, hence the alphabetical order. The built-in list fills in rows
        // for all three systems, though the result below reports just the running one.
        EXPECT_THAT(oses, ElementsAre("linux", "macos", "windows"));
        auto const result = refresh_result(*outcome);
        EXPECT_EQ(result.os, "linux");
        EXPECT_EQ(result.source, "builtin");
        EXPECT_THAT(result.message, EndsWith("fallback to built-in sources (removed=0)"));
    }
}

TEST_F(CatalogueSync, AnUnchangedListUpdatesInPlaceAndKeepsTheLocalColumns)
{
    ASSERT_TRUE(sync().has_value());
    // Gives one row local values as a finished download would leave them. The old stamp of 5 makes
    // the next sync's write visible, since updated_at must then rise above it.
    exec("UPDATE ffmpeg_versions SET local_path = '/opt/ffmpeg', download_state = 'downloaded', installed = 1, is_active = 1, "
         "updated_at = 5 WHERE version = '7.1'");
    exec("UPDATE ffmpeg_versions SET download_state = 'failed', updated_at = 5 WHERE arch = 'arm64'");
    // The server changes one descriptive value of a row it keeps.
    auto rows = json::parse(R"([
        { "source": "stand-in", "os": "linux", "version": "8.1", "publishedAt": "2026-05-05", "arch": "x86_64",
          "downloadUrl": "http://127.0.0.1/builds/ffmpeg-8.1-linux64.tar.xz" },
        { "provider": "stand-in", "platform": "linux", "tag": "8.1", "releaseDate": "2026-04-01", "architecture": "aarch64",
          "url": "http://127.0.0.1/builds/ffmpeg-8.1-linuxarm64.tar.xz" },
        { "vendor": "stand-in", "os": "linux", "name": "7.1", "date": "2025-12-01", "cpu_arch": "AMD64",
          "link": "http://127.0.0.1/builds/ffmpeg-7.1-amd64.tar.xz" },
        { "source": "stand-in", "os": "windows", "version": "8.1", "published_at": "2026-04-01", "arch": "x64",
          "asset_url": "http://127.0.0.1/builds/ffmpeg-8.1-win64.zip" }
    ])");
    set({ { "versions", { { "rows", rows } } } });

    // The reply spells its fields and architectures differently from row to row. AMD64 and x64
    // both come out as x86_64 and aarch64 as arm64, so the four keys stay the same and the sync
    // updates rows instead of inserting new ones.
    auto const outcome = sync();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_TRUE(outcome->from_backend);
    EXPECT_EQ(outcome->fetched, 4u);
    // Counts rows written, not rows whose values changed: only one publication date differs, yet
    // all four count.
    EXPECT_EQ(outcome->updated, 4u);
    EXPECT_EQ(outcome->removed, 0u);
    auto const result = refresh_result(*outcome);
    EXPECT_EQ(result.os, "linux");
    EXPECT_EQ(result.source, "backend");
    EXPECT_EQ(result.message, "ffmpeg versions synced from backend (removed=0)");

    EXPECT_EQ(keys(), all_server_keys());
    for (auto const& row : stored()) {
        SCOPED_TRACE(row.row_key);
        EXPECT_GT(row.updated_at, 5);
        if (row.version == "7.1") {
            EXPECT_EQ(row.local_path, "/opt/ffmpeg");
            EXPECT_EQ(row.download_state, "downloaded");
            EXPECT_TRUE(row.installed && row.is_active);
        } else if (row.arch == "arm64") {
            // A failed state survives an update of its row, although it does not protect a row
            // from the prune.
            EXPECT_EQ(row.download_state, "failed");
        } else {
            EXPECT_EQ(row.download_state, "not_downloaded");
        }
        if (row.os == "linux" && row.version == "8.1" && row.arch == "x86_64") {
            // The publication date is no part of the key, so the new date lands in the existing
            // row.
            EXPECT_EQ(row.published_at, "2026-05-05");
        }
    }
}

TEST_F(CatalogueSync, ThePruneKeepsProtectedRowsAndRemovesTheRestTheListNoLongerNames)
{
    // Each row tests one reason to stay. The system row stays by its key alone, and the active one
    // stays despite its failed state. The last two have no such reason, and the macos row shows
    // that the prune is not limited to the running system.
    exec("INSERT INTO ffmpeg_versions (row_key, source, os, version, updated_at, download_state, installed, is_active) VALUES "
         "('__system_ffmpeg__', 'System', 'linux', '6.0', 1, 'not_downloaded', 0, 0),"
         "('installed', 's', 'linux', '1', 1, 'not_downloaded', 1, 0),"
         "('active', 's', 'linux', '1', 1, 'failed', 0, 1),"
         "('downloaded', 's', 'linux', '1', 1, 'downloaded', 0, 0),"
         "('downloading', 's', 'linux', '1', 1, 'downloading', 0, 0),"
         "('failed', 's', 'linux', '1', 1, 'failed', 0, 0),"
         "('never', 's', 'macos', '1', 1, 'not_downloaded', 0, 0)");
    auto const outcome = sync();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->removed, 2u);
    EXPECT_EQ(refresh_result(*outcome).message, "ffmpeg versions synced from backend (removed=2)");
    auto expected = all_server_keys();
    expected.insert(expected.begin(), { "__system_ffmpeg__", "active", "downloaded", "downloading", "installed" });
    EXPECT_EQ(keys(), expected);
}

TEST_F(CatalogueSync, FallingBackAndBackAgainReplacesTheUnprotectedRowsOfEveryOs)
{
    ASSERT_TRUE(sync().has_value());
    exec("UPDATE ffmpeg_versions SET download_state = 'downloaded', installed = 1 WHERE os = 'windows'");

    set({ { "versions", { { "fail", "empty" } } } });
    auto const fallback = sync();
    ASSERT_TRUE(fallback.has_value()) << fallback.error().message;
    // Of the four server rows only the windows one is marked as downloaded, so three go. With the
    // 23 built-in rows that makes 24.
    EXPECT_EQ(fallback->removed, 3u);
    EXPECT_EQ(stored().size(), 24u);

    s_server->reset();
    // Failed rows may be pruned, while the single downloading one has to stay.
    exec("UPDATE ffmpeg_versions SET download_state = 'failed' WHERE source = 'tarnwell'");
    exec("UPDATE ffmpeg_versions SET download_state = 'downloading' WHERE source = 'ardley' AND arch = 'armel'");
    auto const back = sync();
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // The table holds 24 rows: the windows row, which the server names again, and 23 built-in
    // ones. One of those is downloading, so 22 go.
    EXPECT_EQ(back->removed, 22u);
    auto expected = all_server_keys();
    expected.insert(expected.begin(), "ardley|linux|7.0.2|armel|https://builds.ardley.example/ffmpeg/releases/ffmpeg-release-armel-static.tar.xz");
    EXPECT_EQ(keys(), expected);
}

TEST_F(CatalogueSync, ADatabaseErrorLeavesTheTableAsItWasAndStartUpLogsItAndGoesOn)
{
    exec("INSERT INTO ffmpeg_versions (row_key, source, os, version, updated_at) VALUES ('stale', 's', 'linux', '1', 1)");
    // RAISE(ABORT) by itself undoes only the statement that fired the trigger. Earlier inserts
    // vanish only if the sync rolls back its whole transaction, which the key check below relies
    // on.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON ffmpeg_versions WHEN NEW.version = '7.1' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto const outcome = sync();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message, "sqlite3_step: refused");
    // The rows before the refused one are not left behind, nor is anything pruned.
    EXPECT_THAT(keys(), ElementsAre("stale"));

    // The command hands the database error on unchanged instead of turning it into a fallback.
    auto const refreshed = run(commands::refresh_ffmpeg_versions());
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error().message, "sqlite3_step: refused");

    tests::TempDir log_dir;
    auto settings = log::app_settings(log_dir.path());
    settings.to_stdout = false;
    log::install(log::Logger::create(std::move(settings)).value());
    storage::testing::reset_pool_slot();
    // Lets go of the fixture's pool before the start opens the same file again. The trigger is
    // stored in that file, so the start meets the same refusal.
    m_pool.reset();
    storage::StorageInit init { .target = storage::DatabaseTarget::file(database_file()), .pool = {},
        .sync_catalogue = ombrix::sync_catalogue_at_start, .clock = {} };
    auto started = run(storage::run_storage_init(std::move(init)));
    // Swaps the file logger out before log_dir is removed at the end of the test, so later tests
    // do not log into a deleted directory.
    log::install(log::Logger::create(log::LogSettings {}).value());
    EXPECT_TRUE(started.has_value()) << started.error().message;
    m_pool = run(storage::db_pool());
    EXPECT_THAT(tests::read_bytes(log_dir.path() / "OmbriX.log"),
        ::testing::HasSubstr("[ERROR][ombrix_lib] failed to init ffmpeg_versions: sqlite3_step: refused\n"));
}

TEST_F(CatalogueSync, ABudgetThatRunsOutKeepsTheCatalogueTheTableHolds)
{
    ASSERT_TRUE(sync().has_value());
    // A fixed stamp lets the comparison below catch even a rewrite with equal values.
    exec("UPDATE ffmpeg_versions SET updated_at = 5");
    auto const before = stored();
    // Slower than the budget, not down: the next start must not flip to the built-in list.
    set({ { "versions", { { "fail", "delay" }, { "delay_ms", 3000 } } } });
    // The budget of 300 ms ends long before the answer at 3 s and the request timeout of 8 s, so
    // the budget alone decides this outcome.
    auto const slow = run(sync_ffmpeg_versions_from_backend({ .timeout = std::chrono::seconds(8), .budget = std::chrono::milliseconds(300) }));
    ASSERT_TRUE(slow.has_value()) << slow.error().message;
    EXPECT_FALSE(slow->from_backend);
    EXPECT_EQ(slow->fetched, 0u);
    EXPECT_EQ(slow->removed, 0u);
    EXPECT_EQ(stored(), before);

    // A table without a catalogue still gets the built-in one.
    exec("DELETE FROM ffmpeg_versions");
    // The system row does not count as a catalogue, so the built-in rows are still added: 23 and
    // this one make 24.
    exec("INSERT INTO ffmpeg_versions (row_key, source, os, version, updated_at) VALUES ('__system_ffmpeg__', 'System', 'linux', '6.0', 1)");
    auto const first = run(sync_ffmpeg_versions_from_backend({ .timeout = std::chrono::seconds(8), .budget = std::chrono::milliseconds(300) }));
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_FALSE(first->from_backend);
    EXPECT_EQ(first->fetched, 23u);
    EXPECT_EQ(stored().size(), 24u);
}

TEST_F(CatalogueSync, TheRefreshCommandAnswersWithTheRunningOs)
{
    auto const refreshed = run(commands::refresh_ffmpeg_versions());
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message;
    // Both sides are parsed, so key order plays no part here. The raw string needs its J delimiter
    // because the message ends in a parenthesis and a quote, which would close a plain one.
    EXPECT_EQ(json::parse(records::to_json_text(*refreshed)),
        json::parse(R"J({"os":"linux","source":"backend","fetched":4,"updated":4,"message":"ffmpeg versions synced from backend (removed=0)"})J"));
    // Keys in their declared order.
    EXPECT_EQ(records::to_json_text(*refreshed).substr(0, 6), R"({"os":)");
}

}
}
