// The system row as a cache of the probe, on a real database file and real files, with
// a probe that answers as each case needs.

#include "src/services/system_ffmpeg.hpp"
#include "src/storage/ffmpeg_store.hpp"
#include "src/storage/ffmpeg_versions.hpp"
#include "tests/system_ffmpeg/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>

namespace ombrix::services {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAreArray;

// Checks when a stored system row counts as old, when it counts as usable, and what
// resolve_system_ffmpeg_item answers, stores and logs for a given mix of stored row and probe
// result. The first two tests feed tables of values straight to the two predicates. The fixture
// tests run the whole resolve on a table made in SetUp, with a lambda as the probe and a clock
// fixed at now, so ages are exact to the millisecond. A flag set inside the lambda shows whether
// the stored row spared the probe.
constexpr std::int64_t now = 1'750'000'000'000;
// Both ends of the range are used because now - min lies above the largest value and min - max
// below the smallest, where a plain signed subtraction would be undefined.
constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();

// The limit is inclusive: 6 * 60 * 60 * 1000 = 21'600'000 ms asks for a refresh, one millisecond
// less does not. A row dated after now has a negative age and counts as fresh.
TEST(SystemRow, NeedsARefreshFromSixHoursOn)
{
    struct Row {
        // Holds __LINE__, so a failure names the table row it came from.
        int line;
        std::int64_t updated_at;
        std::int64_t now;
        bool refresh;
    };
    Row const rows[] = {
        { __LINE__, now - 21'599'999, now, false },
        { __LINE__, now - 21'600'000, now, true },
        { __LINE__, now + 60'000, now, false }, // the clock was turned back
        { __LINE__, min, now, true },           // the age saturates at the largest value
        { __LINE__, max, min, false },
        { __LINE__, 0, 0, false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(system_row_needs_refresh(row.updated_at, row.now), row.refresh);
    }
}

// Three things must hold together: the system key, the installed flag, and a path that names an
// existing file once the blanks around it are trimmed. A link counts as what it points to, and a
// folder is no file.
TEST(SystemRow, IsUsableOnlyWhenInstalledWithAnExistingFile)
{
    tests::TempDir dir;
    auto const file = tests::write_script(dir / "ffmpeg", "#!/bin/sh\n");
    fs::create_directory(dir / "folder");
    fs::create_symlink(file, dir / "link");
    // The target is never created, so the link itself exists while following it finds nothing.
    fs::create_symlink(dir / "gone", dir / "dangling");
    struct Row {
        int line;
        std::string key;
        bool installed;
        std::optional<std::string> local_path;
        bool usable;
    };
    std::string const key(records::system_ffmpeg_row_key);
    Row const rows[] = {
        { __LINE__, key, true, file.string(), true },
        { __LINE__, key, true, " \t" + file.string() + "\n", true },
        { __LINE__, key, true, (dir / "link").string(), true },
        { __LINE__, key, false, file.string(), false },
        { __LINE__, "other", true, file.string(), false },
        { __LINE__, key, true, std::nullopt, false },
        { __LINE__, key, true, "", false },
        { __LINE__, key, true, "   ", false },
        { __LINE__, key, true, (dir / "folder").string(), false },
        { __LINE__, key, true, (dir / "missing").string(), false },
        { __LINE__, key, true, (dir / "dangling").string(), false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        records::FfmpegVersion version { .row_key = row.key, .local_path = row.local_path, .installed = row.installed };
        EXPECT_EQ(is_valid_system_row(version), row.usable);
    }
}

// GoogleTest builds a new fixture for each test, so dropping the table in one leaves the others
// alone.
class SystemRowCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pool = storage::Pool::open(storage::DatabaseTarget::file(m_dir / "ombrix.db")).value();
        ASSERT_TRUE(storage::init_ffmpeg_versions(*m_pool, m_clock).has_value());
        m_file = tests::write_script(m_dir / "bin" / "ffmpeg", "#!/bin/sh\n").string();
    }

    // Written by plain SQL so that the age and the active flag can be chosen freely. Version 5.0
    // and the markers 'p' and 'u' are values no probe hit here carries, which shows afterwards
    // which columns a refresh replaced.
    void store(std::string const& local_path, std::int64_t updated_at, bool active)
    {
        ASSERT_TRUE(m_pool->execute("INSERT INTO ffmpeg_versions (row_key, source, os, version, published_at, download_url, "
                                    "arch, local_path, updated_at, download_state, installed, is_active) VALUES "
                                    "('__system_ffmpeg__', 'System', 'linux', '5.0', 'p', 'u', 'x86_64', ?1, ?2, "
                                    "'downloaded', 1, ?3)",
                        local_path, updated_at, active ? 1 : 0)
                        .has_value());
    }

    // "version @ path [active] t=..." of a record, or "none".
    std::string summary(std::optional<records::FfmpegVersion> const& row) const
    {
        if (!row)
            return "none";
        // The current time prints as "now" and any other as its number, so a row stamped again is
        // told from one left alone. A null column prints as "-".
        return fmt::format("{} {} {} @ {}{} t={} {}/{}", row->source, row->os, row->version, row->local_path.value_or("-"),
            row->is_active ? " active" : "", row->updated_at == now ? "now" : std::to_string(row->updated_at),
            row->published_at.value_or("-"), row->download_url.value_or("-"));
    }

    std::string stored() { return summary(storage::get_ffmpeg_version(*m_pool, records::system_ffmpeg_row_key).value()); }

    // Declared before the pool because members are destroyed in reverse: the fixture lets go of
    // the database before its folder goes.
    tests::TempDir m_dir;
    Clock m_clock = [] { return now; };
    std::shared_ptr<storage::Pool> m_pool;
    std::string m_file;
};

// A usable, fresh row is answered without a probe; otherwise the probe decides. A hit is stored
// and answered. After a miss a usable row is served although stale, an unusable one is deleted,
// and an empty table stays empty.
TEST_F(SystemRowCache, FollowsTheCacheRules)
{
    enum class Stored { none, fresh, stale, unusable };
    struct Row {
        int line;
        Stored stored;
        bool active;
        std::optional<ProbeHit> hit;
        bool probed;
        std::string answer;
        std::string after; // the stored row afterwards
        std::vector<std::string> log;
    };
    ProbeHit const hit { "ffmpeg version 7.1 Copyright", "/usr/bin/ffmpeg" };
    std::int64_t const fresh_at = now - 21'599'999;
    std::int64_t const stale_at = now - 21'600'000;
    // The row as store wrote it, with its old stamp: a stale one prints t=1749978400000, so a
    // fallback must not renew the time.
    auto const old = [&](std::string_view active, std::int64_t at) {
        return fmt::format("System linux 5.0 @ {}{} t={} p/u", m_file, active, at);
    };
    // The answer is the record built from the hit; the row keeps what the upsert leaves.
    std::string const built = "System linux 7.1 @ /usr/bin/ffmpeg t=now -/-";
    // Differs from built only in "p/u": the hit has neither value, so the answer lacks them while
    // the table keeps its old ones.
    std::string const refreshed = "System linux 7.1 @ /usr/bin/ffmpeg t=now p/u";
    // The two flags are independent: the unusable row is stamped now, so it logs
    // refresh_needed=false and is probed all the same.
    auto const found = [](std::string_view valid, std::string_view refresh, std::string_view path) {
        return fmt::format("INFO [FFMPEG:SYSTEM] cache found, valid={}, refresh_needed={}, local_path={}", valid, refresh, path);
    };
    std::string const start = "INFO [FFMPEG:SYSTEM] resolve start";
    std::string const success = "INFO [FFMPEG:SYSTEM] probe success: ffmpeg version 7.1 Copyright @ /usr/bin/ffmpeg";
    std::string const failed = "WARN [FFMPEG:SYSTEM] probe failed";
    Row const rows[] = {
        { __LINE__, Stored::none, false, hit, true, built, built, { start, "INFO [FFMPEG:SYSTEM] no cache", success } },
        { __LINE__, Stored::none, false, std::nullopt, true, "none", "none",
            { start, "INFO [FFMPEG:SYSTEM] no cache", failed, "WARN [FFMPEG:SYSTEM] probe failed and cache is empty" } },
        { __LINE__, Stored::fresh, true, hit, false, old(" active", fresh_at), old(" active", fresh_at),
            { start, found("true", "false", m_file), "INFO [FFMPEG:SYSTEM] use cache directly" } },
        // A refresh keeps the row active, in the table and in the answer.
        { __LINE__, Stored::stale, true, hit, true, "System linux 7.1 @ /usr/bin/ffmpeg active t=now -/-",
            "System linux 7.1 @ /usr/bin/ffmpeg active t=now p/u", { start, found("true", "true", m_file), success } },
        { __LINE__, Stored::stale, false, std::nullopt, true, old("", stale_at), old("", stale_at),
            { start, found("true", "true", m_file), failed, "WARN [FFMPEG:SYSTEM] fallback to previous valid cache" } },
        { __LINE__, Stored::unusable, false, hit, true, built, refreshed,
            { start, found("false", "false", "/gone/ffmpeg"), success } },
        { __LINE__, Stored::unusable, false, std::nullopt, true, "none", "none",
            { start, found("false", "false", "/gone/ffmpeg"), failed,
                "WARN [FFMPEG:SYSTEM] clear invalid system ffmpeg cache" } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        // The cases share one database, so each must start from an empty table.
        ASSERT_TRUE(m_pool->execute("DELETE FROM ffmpeg_versions").has_value());
        if (row.stored == Stored::fresh)
            store(m_file, fresh_at, row.active);
        else if (row.stored == Stored::stale)
            store(m_file, stale_at, row.active);
        else if (row.stored == Stored::unusable)
            store("/gone/ffmpeg", now, row.active);
        bool called = false;
        // Created after the row is stored, so the setup adds no lines; the list is compared whole
        // and in order.
        tests::LogCapture log;
        auto const answer = resolve_system_ffmpeg_item(
            *m_pool, [&] { called = true; return row.hit; }, m_clock);
        // The outer result fails only on an error; finding no ffmpeg is a success holding an empty
        // optional.
        ASSERT_TRUE(answer.has_value()) << answer.error().message;
        EXPECT_EQ(summary(*answer), row.answer);
        EXPECT_EQ(stored(), row.after);
        EXPECT_EQ(called, row.probed);
        EXPECT_THAT(log.lines(), ElementsAreArray(row.log));
    }
}

// A failed read is not taken for an empty cache, which would have run the probe.
TEST_F(SystemRowCache, AStoredReadFailureIsTheAnswer)
{
    ASSERT_TRUE(m_pool->execute("DROP TABLE ffmpeg_versions").has_value());
    bool called = false;
    auto const answer = resolve_system_ffmpeg_item(*m_pool, [&] { called = true; return std::nullopt; }, m_clock);
    ASSERT_FALSE(answer.has_value());
    EXPECT_THAT(answer.error().message, testing::HasSubstr("no such table: ffmpeg_versions"));
    EXPECT_FALSE(called);
}

TEST_F(SystemRowCache, AVersionLineWithoutTheWordIsStoredWhole)
{
    auto const answer = resolve_system_ffmpeg_item(*m_pool, [] { return ProbeHit { "N-1234-gdeadbeef static", "ffmpeg" }; },
        m_clock).value();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->version, "N-1234-gdeadbeef static");
    EXPECT_EQ(answer->local_path, "ffmpeg");
    EXPECT_FALSE(answer->is_active);
    // The bare name stands for no file in the working folder, so the next call probes again.
    bool called = false;
    (void)resolve_system_ffmpeg_item(*m_pool, [&] { called = true; return std::nullopt; }, m_clock);
    // The first call stamped the row now and the clock stands still, so its age is 0 and only the
    // path can have caused this probe.
    EXPECT_TRUE(called);
}

}
}
