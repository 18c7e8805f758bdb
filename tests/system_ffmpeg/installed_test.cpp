// The installed list with the system row merged in, the current version, and the
// commands that activate, reset and set the state of a build, on real database files.

#include "framework/runtime/runtime.hpp"
#include "src/commands/ffmpeg_install.hpp"
#include "src/storage/db.hpp"
#include "src/storage/ffmpeg_store.hpp"
#include "src/storage/ffmpeg_versions.hpp"
#include "src/storage/record_rows.hpp"
#include "tests/support/death_test.hpp"
#include "tests/support/patience.hpp"
#include "tests/system_ffmpeg/support.hpp"

#include <gmock/gmock.h>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>

namespace ombrix::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::ElementsAreArray;

// Compares build lists and table rows as short strings, so that one expected value covers order,
// membership and flags together. InstalledList gives the list function its own pool, a fixed clock
// and a lambda in place of the probe; CurrentVersion works on plain values with no database.
// BuildCommands runs the commands through the shared pool, which must be set up first, with
// scripts on disk as the builds' files. Table-driven tests that write to the database put its rows
// back before each case, so a case does not depend on the one before it.
constexpr std::int64_t now = 1'750'000'000'000;
// In milliseconds, like now: 60 * 60 * 1000.
constexpr std::int64_t hour = 3'600'000;

// Joins the row keys in list order and marks active ones with a star, so "e* a* f" means three
// builds of which the first two are active. An empty list gives an empty string.
std::string key_list(std::vector<records::FfmpegVersion> const& items)
{
    std::string keys;
    for (auto const& item : items)
        keys += (keys.empty() ? "" : " ") + item.row_key + (item.is_active ? "*" : "");
    return keys;
}

class InstalledList : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pool = storage::Pool::open(storage::DatabaseTarget::file(m_dir / "ombrix.db")).value();
        ASSERT_TRUE(storage::init_ffmpeg_versions(*m_pool, m_clock).has_value());
        m_file = tests::write_script(m_dir / "ffmpeg", "#!/bin/sh\n").string();
    }

    // The version is the last parameter here but the second bound value, so a new column needs
    // care with the ?N numbers. ASSERT_TRUE needs a void function, and a failure ends only this
    // helper, not the test that called it.
    void insert(std::string_view key, std::int64_t updated_at, int installed, int active, std::string const& path = "/x",
        std::string_view version = "7.0")
    {
        ASSERT_TRUE(m_pool->execute("INSERT INTO ffmpeg_versions (row_key, source, os, version, local_path, updated_at, "
                                    "download_state, installed, is_active) VALUES (?1, 's', 'linux', ?2, ?3, ?4, "
                                    "'downloaded', ?5, ?6)",
                        key, version, path, updated_at, installed, active)
                        .has_value());
    }

    // Gives the keys on success and the error's message on failure, so a case can expect either
    // with one string. The lambda stands for the probe and returns the given hit without starting
    // a process.
    std::string listed(std::optional<services::ProbeHit> hit)
    {
        auto const items = installed_ffmpeg_items(*m_pool, [&] { return hit; }, m_clock);
        return items ? key_list(*items) : items.error().message;
    }

    // Declared before the pool because members are destroyed in reverse order: the fixture's
    // handle to the database is released before the folder that holds its file.
    tests::TempDir m_dir;
    // Time stands still, so an age such as now - 7 * hour is exactly seven hours on each run.
    Clock m_clock = [] { return now; };
    std::shared_ptr<storage::Pool> m_pool;
    std::string m_file;
};

TEST_F(InstalledList, ActiveFirstThenNewestThenVersionDescending)
{
    // The oldest row of the test, yet it is expected second: being active outranks the 1-hour-old
    // rows that are newer than it.
    insert("a", now - 5 * hour, 1, 1);
    insert("b", now - hour, 1, 0);
    insert("c", now - hour, 1, 0, "/x", "7.1");
    // By the version's numbers: 7.10 is newer than 7.9, which its text would put first.
    insert("f", now - hour, 1, 0, "/x", "7.10");
    insert("g", now - hour, 1, 0, "/x", "7.9");
    // The newest row of the test, but with installed = 0, so it must be missing from the list.
    insert("d", now, 0, 0);
    // Two rows marked active: the newer one leads, and is the one the current version takes.
    insert("e", now - 2 * hour, 1, 1);
    auto const items = installed_ffmpeg_items(*m_pool, [] { return std::nullopt; }, m_clock).value();
    // The two active rows come first, e (2 hours old) before a (5 hours). The other four share one
    // timestamp, so only the version orders them: 7.10, 7.9, 7.1, 7.0.
    EXPECT_EQ(key_list(items), "e* a* f g c b");
    EXPECT_EQ(active_build(items)->row_key, "e");
}

// Each case stores a (8 hours old, active) and b (6 hours), and most also the system row at 7
// hours, which by age belongs after b. Had a refreshed row been sorted again by its new time, it
// would stand before b. Without a hit the stored row stays while its file exists and leaves when
// the file is gone; with a hit and no listed row, one is added at the end.
TEST_F(InstalledList, TheSystemRowKeepsItsPlaceIsAppendedOrLeaves)
{
    std::string const sys(records::system_ffmpeg_row_key);
    services::ProbeHit const hit { "ffmpeg version 6.1", "/usr/bin/ffmpeg" };
    struct Row {
        int line;
        std::int64_t system_at; // none stored when 0
        int installed;
        int active;
        std::string path;
        std::optional<services::ProbeHit> hit;
        std::string list;
    };
    Row const rows[] = {
        // Refreshed (now the newest), yet it stays where the stored row stood.
        { __LINE__, now - 7 * hour, 1, 0, m_file, hit, "a* b " + sys },
        { __LINE__, now - 7 * hour, 1, 0, m_file, std::nullopt, "a* b " + sys },
        // Not listed before: appended last, also when active.
        { __LINE__, now - 7 * hour, 0, 1, m_file, hit, "a* b " + sys + "*" },
        { __LINE__, 0, 0, 0, "", hit, "a* b " + sys },
        { __LINE__, now - 7 * hour, 1, 0, "/gone", std::nullopt, "a* b" },
        { __LINE__, 0, 0, 0, "", std::nullopt, "a* b" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        // The same keys are inserted again below, and a system row from the previous case would
        // otherwise count as stored in a case that expects none.
        ASSERT_TRUE(m_pool->execute("DELETE FROM ffmpeg_versions").has_value());
        insert("a", now - 8 * hour, 1, 1);
        insert("b", now - 6 * hour, 1, 0);
        if (row.system_at != 0)
            insert(sys, row.system_at, row.installed, row.active, row.path);
        EXPECT_EQ(listed(row.hit), row.list);
    }
}

TEST_F(InstalledList, ADatabaseErrorFailsTheList)
{
    // The table existed during set-up and is renamed only now, so the statement behind the list
    // fails inside SQLite. The caller must get that message, not an empty list that looks like
    // nothing installed.
    ASSERT_TRUE(m_pool->execute("ALTER TABLE ffmpeg_versions RENAME TO other").has_value());
    EXPECT_THAT(listed(std::nullopt), testing::HasSubstr("no such table: ffmpeg_versions"));
}

// Pairs an active row with a probe's answer and checks two results: the path the probe should try
// first, which is the row's path trimmed or nothing when blank, and the description shown to the
// user. The version is trimmed and becomes "unknown" when blank, while the display text keeps the
// stored spaces: " 7.1 " followed by " (veltro)" gives two spaces in the middle.
TEST(CurrentVersion, DescribesTheActiveBuildAndWhatAnswered)
{
    auto const build = [](std::string version, std::optional<std::string> path) {
        return records::FfmpegVersion { .row_key = "r", .source = "veltro", .version = std::move(version),
            .local_path = std::move(path), .is_active = true };
    };
    services::ProbeHit const hit { "ffmpeg version 7.1.1 built with gcc", "/usr/bin/ffmpeg" };
    // Answers from the same path as the rows built with /opt/a/ffmpeg, though its line names
    // another version. That separates the two rules: the path decides whose version is taken, not
    // the text of the line.
    services::ProbeHit const other { "ffmpeg version 9.9-other", "/opt/a/ffmpeg" };
    struct Row {
        int line;
        std::optional<records::FfmpegVersion> active;
        std::optional<services::ProbeHit> hit;
        std::optional<std::string> preferred;
        CurrentFfmpegVersion current;
    };
    Row const rows[] = {
        { __LINE__, build(" 7.1 ", "/opt/a/ffmpeg"), std::nullopt, "/opt/a/ffmpeg", { "7.1", " 7.1  (veltro)", "/opt/a/ffmpeg" } },
        // Another file answered in its place: the version is that file's, beside its path, never
        // the row's, which describes a file that no longer answers.
        { __LINE__, build(" 7.1 ", " /opt/a/ffmpeg "), hit, "/opt/a/ffmpeg", { "7.1.1", hit.version_line, hit.path } },
        { __LINE__, build("7.1", "   "), hit, std::nullopt, { "7.1.1", hit.version_line, hit.path } },
        // Its own file answered: the row's version.
        { __LINE__, build("5.1.9-0+deb12u1", "/opt/a/ffmpeg"), other, "/opt/a/ffmpeg", { "5.1.9-0+deb12u1", other.version_line, other.path } },
        { __LINE__, build("7.1", "   "), std::nullopt, std::nullopt, { "7.1", "7.1 (veltro)", "   " } },
        { __LINE__, build("  ", std::nullopt), std::nullopt, std::nullopt, { "unknown", "   (veltro)", std::nullopt } },
        { __LINE__, std::nullopt, hit, std::nullopt, { "unknown", hit.version_line, hit.path } },
        { __LINE__, std::nullopt, std::nullopt, std::nullopt, { "unknown", "unknown", std::nullopt } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(preferred_probe_path(row.active), row.preferred);
        // Compared as JSON text, so a mismatch prints both values in full.
        EXPECT_EQ(to_json_text(current_ffmpeg_version(row.active, row.hit)), to_json_text(row.current));
    }
    // Both sides above pass through the same serializer, so a renamed field would go unnoticed
    // there. This spells out the field names and shows that a missing path is written as null, not
    // left out.
    EXPECT_EQ(to_json_text(CurrentFfmpegVersion { "unknown", "unknown", std::nullopt }),
        R"({"version":"unknown","displayVersion":"unknown","executablePath":null})");
}

// The commands on the shared pool.
class BuildCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The commands take no pool argument and find the database through a process-wide slot. It
        // is reset before and after each test, so a test does not run on the pool of an earlier
        // one.
        storage::testing::reset_pool_slot();
        ASSERT_TRUE(m_runtime.block_on(storage::init_database(storage::DatabaseTarget::file(m_dir / "ombrix.db"))).has_value());
        // The same shared pool the commands use, so the SQL written in the tests and the commands
        // see one database.
        m_pool = m_runtime.block_on(storage::db_pool());
        ASSERT_TRUE(storage::init_ffmpeg_versions(*m_pool, [] { return now; }).has_value());
        m_file = tests::write_script(m_dir / "a" / "ffmpeg", "#!/bin/sh\n").string();
        // A path that exists but is a folder, for the build that must be refused although
        // something is there.
        fs::create_directories(m_dir / "folder");
        // Builds a and b share one file, so b can be activated although it is marked not
        // downloaded. The updated_at of 1 is a marker: any other value later shows that a command
        // wrote the row.
        ASSERT_TRUE(m_pool->execute("INSERT INTO ffmpeg_versions (row_key, source, os, version, local_path, updated_at, "
                                    "download_state, installed, is_active) VALUES "
                                    "('a', 's', 'linux', '7.0', ?1, 1, 'downloaded', 1, 1), "
                                    "('b', 's', 'linux', '7.1', ?1, 1, 'not_downloaded', 0, 0), "
                                    "('dir', 's', 'linux', '6.0', ?2, 1, 'downloaded', 1, 0), "
                                    "('blank', 's', 'linux', '6.1', '  ', 1, 'downloaded', 1, 0)",
                        m_file, (m_dir / "folder").string())
                        .has_value());
    }
    void TearDown() override { storage::testing::reset_pool_slot(); }

    // Turns a command's result into text, so success and each error message fit in one column of a
    // table.
    std::string fault(Result<std::monostate> const& result) { return result ? "ok" : result.error().message; }

    // "key:state:installed:active:updated" for every build, by key.
    std::vector<std::string> builds()
    {
        // Reads the table directly rather than through the list command, so rows that are not
        // installed show up too. Sorted by key, the four builds are a, b, blank, dir; the tests
        // rely on a being at index 0.
        auto query = m_pool->query("SELECT * FROM ffmpeg_versions ORDER BY row_key").value();
        return query.fetch_all([](storage::Row const& row) {
            auto const v = storage::read_row<records::FfmpegVersion>(row);
            // The commands stamp rows with the real time, which a test cannot predict, so the time
            // is reduced to "old" for the marker 1 and "new" for the rest.
            return fmt::format("{}:{}:{}:{}:{}", v.row_key, v.download_state, int(v.installed), int(v.is_active),
                v.updated_at == 1 ? "old" : "new");
        }).value();
    }

    framework::Runtime& m_runtime = framework::Runtime::global();
    tests::TempDir m_dir;
    storage::PoolHandle m_pool;
    std::string m_file;
};

// A key is trimmed before it is looked up. An unknown key or an empty path changes nothing, but a
// path without a usable file marks that build failed and not installed, and leaves the active
// build alone. Success moves the active flag: after b is activated, a is still installed and its
// timestamp is untouched.
TEST_F(BuildCommands, ActivationChecksTheKeyAndTheFile)
{
    struct Row {
        int line;
        std::string key;
        std::string fault;
        std::vector<std::string> after;
    };
    std::vector<std::string> const unchanged { "a:downloaded:1:1:old", "b:not_downloaded:0:0:old", "blank:downloaded:1:0:old",
        "dir:downloaded:1:0:old" };
    Row const rows[] = {
        { __LINE__, " \t", "row_key is required", unchanged },
        { __LINE__, "zz", "ffmpeg version not found", unchanged },
        { __LINE__, "blank", "ffmpeg binary path is empty, please download again", unchanged },
        { __LINE__, " dir ", fmt::format("ffmpeg binary not found: {}. please re-download this version", (m_dir / "folder").string()),
            { unchanged[0], unchanged[1], unchanged[2], "dir:failed:0:0:new" } },
        // A reset build whose file is still there comes back without a download.
        { __LINE__, " b\n", "ok", { "a:downloaded:1:0:old", "b:downloaded:1:1:new", unchanged[2], unchanged[3] } },
        { __LINE__, "a", "ok", { "a:downloaded:1:1:new", unchanged[1], unchanged[2], unchanged[3] } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        // Restores the starting state before each case. In SQLite a comparison yields 1 or 0, so
        // is_active = row_key = 'a' sets the flag on a and clears it on the others.
        ASSERT_TRUE(m_pool->execute("UPDATE ffmpeg_versions SET updated_at = 1, is_active = row_key = 'a', "
                                    "installed = row_key != 'b', download_state = CASE row_key WHEN 'b' THEN "
                                    "'not_downloaded' ELSE 'downloaded' END").has_value());
        EXPECT_EQ(fault(m_runtime.block_on(activate_ffmpeg_version(row.key))), row.fault);
        EXPECT_EQ(builds(), row.after);
    }

    // The active build's file is gone: it is marked failed and nothing is active.
    fs::remove(m_file);
    // The last case of the table activated a, so this is the active build losing its file. Moving
    // that case up would change what is tested here.
    EXPECT_THAT(fault(m_runtime.block_on(activate_ffmpeg_version("a"))), testing::StartsWith("ffmpeg binary not found: "));
    EXPECT_EQ(builds()[0], "a:failed:0:0:new");
}

TEST_F(BuildCommands, TheSystemRowIsActivatedFromItsCacheAndNeverReset)
{
    std::string const sys(records::system_ffmpeg_row_key);
    // Stamped with the real clock, unlike the other rows, because the commands called below use
    // their own time and the cached row has to be recent for them.
    ASSERT_TRUE(m_pool->execute("INSERT INTO ffmpeg_versions (row_key, source, os, version, local_path, updated_at, "
                                "download_state, installed, is_active) VALUES (?1, 'System', 'linux', '5.1', ?2, ?3, "
                                "'downloaded', 1, 0)",
                    sys, m_file, now_ms())
                    .has_value());
    // The system key is recognised with spaces around it, whereas an ordinary key given to this
    // command is not trimmed, as the next test shows.
    EXPECT_EQ(fault(m_runtime.block_on(delete_ffmpeg_version(" " + sys + " "))), "system ffmpeg cannot be deleted from Ombrix");
    EXPECT_EQ(fault(m_runtime.block_on(activate_ffmpeg_version(" " + sys + "\t"))), "ok");
    auto const items = m_runtime.block_on(list_installed_ffmpeg_versions()).value();
    // The active system row leads. The other three share the timestamp 1 and follow by version,
    // 7.0, 6.1, 6.0, and b is left out because it is not installed.
    EXPECT_EQ(key_list(items), sys + "* a blank dir");
}

TEST_F(BuildCommands, ResetAndStateUpdateUseTheKeyAsGiven)
{
    struct Row {
        int line;
        // A callable, because the cases call two different commands and must run only after the
        // row has been restored.
        std::function<Result<std::monostate>(framework::Runtime&)> call;
        std::string fault;
        std::string a_after;
    };
    // The state is trimmed and lowercased, so " Downloaded " is accepted, but the key must match
    // exactly. Setting "downloaded" marks the build installed and also clears its active flag,
    // although it was active before the call; an unknown state is refused before anything is
    // written.
    Row const rows[] = {
        { __LINE__, [](auto& r) { return r.block_on(delete_ffmpeg_version(" a ")); }, "ffmpeg version not found", "a:downloaded:1:1:old" },
        { __LINE__, [](auto& r) { return r.block_on(delete_ffmpeg_version("  ")); }, "ffmpeg version not found", "a:downloaded:1:1:old" },
        { __LINE__, [](auto& r) { return r.block_on(delete_ffmpeg_version("a")); }, "ok", "a:not_downloaded:0:0:new" },
        { __LINE__, [](auto& r) { return r.block_on(update_ffmpeg_download_state("a", " Downloaded ")); }, "ok", "a:downloaded:1:0:new" },
        { __LINE__, [](auto& r) { return r.block_on(update_ffmpeg_download_state("a", "installed")); },
            "invalid download state: installed", "a:downloaded:1:1:old" },
        { __LINE__, [](auto& r) { return r.block_on(update_ffmpeg_download_state(" a", "failed")); }, "ffmpeg version not found",
            "a:downloaded:1:1:old" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        ASSERT_TRUE(m_pool->execute("UPDATE ffmpeg_versions SET updated_at = 1, is_active = 1, installed = 1, "
                                    "download_state = 'downloaded' WHERE row_key = 'a'").has_value());
        EXPECT_EQ(fault(row.call(m_runtime)), row.fault);
        EXPECT_EQ(builds()[0], row.a_after);
    }
    // A reset leaves the path in place.
    EXPECT_EQ(m_runtime.block_on(storage::get_ffmpeg_version("a")).value()->local_path, m_file);
}

TEST_F(BuildCommands, TheCurrentVersionIsTheActiveBuildsFileEvenWhenAnotherAnswers)
{
    if (!fs::exists("/usr/bin/ffmpeg"))
        GTEST_SKIP() << "Debian's ffmpeg is not installed";
    // Without this variable no package folder adds candidates, so the result depends only on the
    // active build's file and PATH.
    tests::ScopedEnv packages("LOCALAPPDATA", std::nullopt);
    // The active build's file prints nothing, so it does not answer.
    {
        fs::create_directories(m_dir / "empty");
        // Limited to this block, because the second half of the test needs a PATH on which FFmpeg
        // is found.
        tests::ScopedEnv path("PATH", (m_dir / "empty").string());
        auto const current = m_runtime.block_on(get_current_ffmpeg_version()).value();
        EXPECT_EQ(to_json_text(current), to_json_text(CurrentFfmpegVersion { "7.0", "7.0 (s)", m_file }));
    }
    tests::ScopedEnv path("PATH", "/usr/bin");
    auto const current = m_runtime.block_on(get_current_ffmpeg_version()).value();
    // Debian's FFmpeg answers on the search path, yet the current one is the active build's
    // file, which a run starts: never the row's version beside another executable.
    EXPECT_EQ(to_json_text(current), to_json_text(CurrentFfmpegVersion { "7.0", "7.0 (s)", m_file }));
    // On the way the system row was found and stored, not active; stored, it sorts by its age.
    auto const items = m_runtime.block_on(list_installed_ffmpeg_versions()).value();
    // The system row was stored moments ago and so comes before blank and dir, whose timestamp is
    // 1. Those two tie and are ordered by version, 6.1 before 6.0.
    EXPECT_EQ(key_list(items), "a* " + std::string(records::system_ffmpeg_row_key) + " blank dir");
}


// The active build's file changed under the program, four ways: the version still names the
// build a run starts, and the line and the file say what answered, or the build's own file.
TEST_F(BuildCommands, TheCurrentVersionFollowsTheActiveFileAsItChanges)
{
    tests::ScopedEnv packages("LOCALAPPDATA", std::nullopt);
    fs::create_directories(m_dir / "empty");
    tests::ScopedEnv path("PATH", (m_dir / "empty").string());
    // Runs the whole command again at each call, so every step below sees the file as it is then.
    auto const current = [&] { return to_json_text(m_runtime.block_on(get_current_ffmpeg_version()).value()); };
    // The expected answer whenever nothing answers: the row's version, its display text and its
    // path, even once the file no longer exists.
    auto const unanswered = to_json_text(CurrentFfmpegVersion { "7.0", "7.0 (s)", m_file });

    // Replaced by another version.
    tests::write_script(m_file, "#!/bin/sh\necho 'ffmpeg version 9.9-other Copyright'\n");
    // The build's own path answered, so the version stays the row's 7.0 while the display line is
    // what the file printed.
    EXPECT_EQ(current(), to_json_text(CurrentFfmpegVersion { "7.0", "ffmpeg version 9.9-other Copyright", m_file }));
    // Made not executable: the shell still reads a script, so a binary stands in here.
    fs::copy_file("/bin/true", m_file, fs::copy_options::overwrite_existing);
    // Read and write for the owner only: without an execute bit the file cannot be started.
    fs::permissions(m_file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(current(), unanswered);
    // Replaced by a file that hangs: the probe's limit ends it.
    tests::write_script(m_file, "#!/bin/sh\nexec /bin/sleep 300\n");
    EXPECT_EQ(current(), unanswered);
    // Deleted.
    fs::remove(m_file);
    EXPECT_EQ(current(), unanswered);
}

using BuildCommandsDeathTest = BuildCommands;

// The program is killed while the current version's probe waits on a candidate on PATH
// that hangs: neither the candidate nor what it started outlives it.
TEST_F(BuildCommandsDeathTest, AHangingCandidateOfTheVersionQueryEndsWithUs)
{
    tests::run_death_tests_afresh();
    tests::DeathTestDir dir;
    auto const pid_file = dir / "candidate";
    // Holds the path of this test's own folder, so the search for the marked process does not pick
    // up one from another run.
    auto const mark = "OMBRIX_TEST_MARK=" + pid_file.string();
    // The script has no exec, so the shell stays and waits for its sleep. That makes the two
    // processes the child counts before it goes on.
    tests::write_script(dir / "bin" / "ffmpeg",
        // Marked, to be found from outside: its own /proc shows other numbers.
        fmt::format("#!/bin/sh\n{} /bin/sleep 300\n", mark));
    // The active build's script prints nothing, so the probe moves on from it to this hanging
    // candidate.
    tests::ScopedEnv path("PATH", (dir / "bin").string());
    tests::ScopedEnv packages("LOCALAPPDATA", std::nullopt);
    // The query blocks on the candidate, so it runs on a detached thread while this one waits for
    // both processes and records their group. SIGKILL cannot be caught, so no destructor or
    // handler gets to clean up. If the processes do not appear, the exit with code 1 fails the
    // expectation, which accepts only death by that signal.
    EXPECT_EXIT(
        {
            std::thread([this] { (void)m_runtime.block_on(get_current_ffmpeg_version()); }).detach();
            auto const group = tests::group_of_marked(mark, tests::patience);
            if (!tests::group_reaches(group, 2, tests::patience))
                std::_Exit(1);
            tests::write_pid_file(pid_file, group);
            std::raise(SIGKILL);
        },
        testing::KilledBySignal(SIGKILL), "");
    // No waiting is needed: the child wrote the file before it killed itself, and EXPECT_EXIT
    // returns after its death.
    pid_t const candidate = tests::wait_for_pid_file(pid_file, 0s);
    ASSERT_GT(candidate, 0);
    EXPECT_TRUE(tests::group_reaches(candidate, 0, tests::patience)) << testing::PrintToString(tests::living_in_group(candidate));
    // Only finds something when the expectation above failed; it keeps a 300-second sleep from
    // outliving the test.
    for (pid_t const left : tests::living_in_group(candidate))
        ::kill(left, SIGKILL);
}

}
}
