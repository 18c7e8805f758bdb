// The shipped program brings its database up while the page loads, before it answers the
// page's first command, and tells the page what it had to mend on the way.

#include "src/storage/connection.hpp"
#include "tests/support/files.hpp"
#include "tests/support/look.hpp"
#include "tests/support/shell_page.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

#include <csignal>
#include <cstdio>
#include <functional>
#include <fmt/format.h>
#include <set>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;
using namespace ombrix;

// Gives the first column of each row as text, in the order the query returns them. Further columns
// are dropped, so a query that needs two values has to join them into one.
std::vector<std::string> column_texts(std::filesystem::path const& file, std::string_view sql)
{
    auto connection = storage::Connection::open(storage::DatabaseTarget::file(file, storage::OpenMode::ReadWrite)).value();
    auto statement = connection->query(sql).value();
    return statement.fetch_all([](storage::Row const& row) { return std::string(row.text(0)); }).value();
}

// Meant for a file whose program has already been stopped. The ASSERT leaves only this function
// when the file is missing; the calling test goes on.
void expect_started_database(std::filesystem::path const& file)
{
    ASSERT_TRUE(std::filesystem::exists(file));
    // Name and version are joined in SQL because column_texts reads one column: the row
    // media_queue with version 1 comes back as "media_queue=1".
    EXPECT_THAT(column_texts(file, "SELECT name || '=' || version FROM meta ORDER BY name"),
        ElementsAre("media_queue=1", "task_history=5", "updater_guard_events=3"));
    EXPECT_THAT(column_texts(file, "SELECT id FROM ffmpeg_models ORDER BY rowid"),
        ElementsAre("whisper-small-ggml", "whisper-medium-ggml", "rnnoise-std-rnnn"));
    EXPECT_THAT(column_texts(file, "SELECT count(*) FROM favorite_commands"), ElementsAre("10"));
    // SQLite's own tables, such as sqlite_sequence, are left out. The rest must match exactly, so
    // a table added to the schema has to be added here too.
    EXPECT_THAT(column_texts(file, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
        ElementsAre("favorite_commands", "favorite_sync_meta", "ffmpeg_models", "ffmpeg_versions", "media_queue", "meta",
            "task_history", "updater_guard_event"));
}

// Answered only once storage is up: the page's commands wait for it.
void first_command(e2e::AppSession& app)
{
    // The reply itself is dropped; what counts is that run_async comes back only after the awaited
    // command has been answered.
    app.run_async("return await window.__OMBRIX_IPC__.invoke('list_favorite_commands', {});");
}

TEST(StorageStart, TheDatabaseNamedByDatabaseUrlIsReadyWhenThePageRuns)
{
    tests::TempDir const dir { "ombrix-e2e-db" };
    auto const file = dir / "state.db";
    {
        auto app = e2e::AppSession::start({ .binary = e2e::shipped_binary(), .env = { { "DATABASE_URL", "sqlite://" + file.string() } } });
        EXPECT_EQ(app->execute("return typeof window.__OMBRIX_IPC__;"), "object");
        first_command(*app);
        app->stop();
    }
    expect_started_database(file);
}

TEST(StorageStart, TheDefaultLocationIsOpenedAsAPath)
{
    // Characters a URL would read as an escape or a query belong to the folder's name.
    tests::TempDir const temp { "ombrix-e2e-%41?mode=ro" };
    auto const& home = temp.path();
    {
        auto app = e2e::AppSession::start({ .binary = e2e::shipped_binary(), .home = home });
        first_command(*app);
        app->stop();
    }
    // Had the path been read as a URL, %41 would have become A and ?mode=ro would have been cut
    // off, so no database would be found under this literal name.
    expect_started_database(home / "data" / "ombrix" / "ombrix.db");
}

// The program of the session whose data lives in home: the one process of the shipped
// binary with that XDG_DATA_HOME.
pid_t program_of(std::filesystem::path const& home)
{
    auto const wanted = "XDG_DATA_HOME=" + (home / "data").string();
    // The exe link in /proc holds a resolved path, so the binary's path is resolved as well before
    // the two are compared.
    auto const binary = std::filesystem::weakly_canonical(e2e::shipped_binary());
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        std::error_code error;
        // Entries of /proc that are no process, and processes whose link cannot be read, give an
        // empty path here and are passed over without an exception.
        if (std::filesystem::read_symlink(entry.path() / "exe", error) != binary)
            continue;
        auto const environment = tests::read_bytes(entry.path() / "environ");
        std::size_t at = 0;
        // The environment is a run of entries each ended by a NUL byte. Whole entries are
        // compared, so a home ending in /data does not match one ending in /data2.
        for (std::size_t end; (end = environment.find('\0', at)) != std::string::npos; at = end + 1)
            if (environment.compare(at, end - at, wanted) == 0)
                return std::stoi(entry.path().filename().string());
    }
    return -1;
}

TEST(StorageStart, HoweverTheProgramEndsTheDatabaseFileAloneHoldsEveryRow)
{
    struct Case {
        // The line of the table row, shown by SCOPED_TRACE so that a failure tells which way of
        // ending was running.
        int line;
        // Ends the running program.
        std::function<void(e2e::AppSession&)> end;
    };
    for (auto const& row : std::vector<Case> {
             // The window closes.
             { __LINE__, [](e2e::AppSession& app) { app.stop(); } },
             // The session ends under it (a log-out).
             { __LINE__,
                 [](e2e::AppSession& app) {
                     auto const pid = program_of(app.home());
                     // Must come before the kill: program_of gives -1 when nothing matches, and
                     // kill with -1 signals every process the caller may signal.
                     ASSERT_GT(pid, 0);
                     ASSERT_EQ(::kill(pid, SIGTERM), 0);
                     // Waits up to 30 seconds (1500 times 20 ms) for the program to end by itself,
                     // before stop() can play a part in it. The exe link is watched because it no
                     // longer resolves once the process has exited, even while its /proc folder
                     // remains until the parent reaps it.
                     for (int i = 0; i < 1500 && std::filesystem::exists(fmt::format("/proc/{}/exe", pid)); ++i)
                         std::this_thread::sleep_for(std::chrono::milliseconds(20));
                     app.stop();
                 } },
         }) {
        SCOPED_TRACE(row.line);
        tests::TempDir const temp { "ombrix-e2e-closed" };
        auto const& home = temp.path();
        {
            auto app = e2e::AppSession::start({ .binary = e2e::shipped_binary(), .home = home });
            // Each create is awaited before the next, so all 50 rows, "saved 0" to "saved 49",
            // have been answered for when the program is ended.
            app->run_async(R"JS(
                for (let i = 0; i < 50; i++)
                    await window.__OMBRIX_IPC__.invoke('create_favorite_command', { input: { title: `saved ${i}`, command: `-i in${i}.mp4 out.mkv` } });
            )JS");
            row.end(*app);
        }
        auto const file = home / "data" / "ombrix" / "ombrix.db";
        // SQLite removes the -wal file when the last connection closes cleanly; one left behind
        // could hold rows that the main file lacks.
        EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
        // What a backup of the database file alone holds.
        tests::TempDir const backup { "ombrix-e2e-backup" };
        std::filesystem::copy_file(file, backup / "ombrix.db");
        // The title filter leaves out the ten commands a new database already has. The copy is
        // queried, not the original, so nothing beside the original can supply missing rows.
        EXPECT_THAT(column_texts(backup / "ombrix.db", "SELECT count(*) FROM favorite_commands WHERE title LIKE 'saved %'"), ElementsAre("50"));
    }
}

// Builds a JavaScript expression, not a statement, so callers can join it with && or put it after
// "return". Dumping the text as JSON quotes and escapes it, which keeps a path with quotes or
// backslashes a valid string.
std::string toast_with(std::string const& text)
{
    return "[...document.querySelectorAll('[data-sonner-toast]')].some((t) => t.textContent.includes(" + nlohmann::json(text).dump() + "))";
}

// The folder must exist, as the iterator throws otherwise; the test therefore runs the program
// once before the first call.
std::set<std::filesystem::path> set_aside_in(std::filesystem::path const& folder)
{
    std::set<std::filesystem::path> found;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("ombrix-unreadable-"))
            found.insert(entry.path());
    return found;
}

TEST(StorageStart, ASoundFileInPlaceOfTheDatabaseIsKeptAsideAndThePageSaysWhere)
{
    tests::TempDir const temp { "ombrix-e2e-wav-db" };
    auto const& home = temp.path();
    auto const folder = home / "data" / "ombrix";
    auto const file = folder / "ombrix.db";
    auto const wav = home / "tone.wav";
    ASSERT_EQ(std::system(fmt::format("ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i sine=d=0.5 -y '{}'", wav.string()).c_str()), 0);
    auto const bytes = tests::read_bytes(wav);
    // An empty file would prove nothing, since SQLite takes one for a new database.
    ASSERT_GT(bytes.size(), 1000u);
    // The look of each start is the one the start before it left in local storage.
    auto leave_look = [](e2e::AppSession& app, e2e::Look look) {
        app.execute("localStorage.setItem('theme', arguments[0]); localStorage.setItem('ombrix_language', arguments[1]); return null;",
            nlohmann::json::array({ look.theme, look.language }));
    };
    {
        // This first start creates the data folder and stores the look that the first pass of the
        // loop will find.
        auto app = e2e::AppSession::start({ .binary = e2e::shipped_binary(), .home = home });
        first_command(*app);
        leave_look(*app, e2e::looks[0]);
        app->stop();
    }
    for (std::size_t i = 0; i < std::size(e2e::looks); ++i) {
        auto const look = e2e::looks[i];
        SCOPED_TRACE(look.name());
        // Files kept by earlier passes stay in the folder. In the second pass one is there before
        // the start and two after it, and the difference is the new one.
        auto const before = set_aside_in(folder);
        // As after a clean exit: a -wal left by the killed session would hold the old
        // database's first page, and SQLite would read that in place of the sound file's.
        std::filesystem::remove(file.string() + "-wal");
        std::filesystem::remove(file.string() + "-shm");
        tests::write_bytes(file, bytes);
        auto app = e2e::AppSession::start({ .binary = e2e::shipped_binary(), .home = home });
        // Has to come before the folder is listed: once the command is answered, storage is up and
        // the old file has been moved.
        first_command(*app);
        auto after = set_aside_in(folder);
        for (auto const& old : before)
            after.erase(old);
        ASSERT_EQ(after.size(), 1u) << "the sound file was not set aside";
        auto const kept = *after.begin();
        EXPECT_EQ(tests::read_bytes(kept), bytes) << "not kept byte for byte";
        // Waiting for running animations to finish as well keeps the screenshot below from
        // catching a half-faded notice.
        ASSERT_TRUE(e2e::page_waits_for(*app, toast_with(kept.string()) + " && " + look.themed()
                        + " && document.getAnimations().every((a) => a.playState !== 'running')"))
            << "the page does not say where the old file was kept";
        EXPECT_TRUE(app->execute("return " + toast_with(look.text("could not be read", "无法读取"))).get<bool>());
        app->screenshot("startup-notice-database-" + look.name());
        // Done while the page still runs, because local storage is written through it. The last
        // look has no successor.
        if (i + 1 < std::size(e2e::looks))
            leave_look(*app, e2e::looks[i + 1]);
        app->stop();
        // The new database is a whole one.
        expect_started_database(file);
    }
}

TEST(StorageStart, ALogFileThatCannotBeWrittenLeavesTheLogOnStandardOutputAndThePageSaysSo)
{
    tests::TempDir const temp { "ombrix-e2e-no-log" };
    // With a plain file at this path, neither the folder nor a log inside it can be created.
    auto const& home = temp.path();
    // A file where the log folder should be.
    tests::write_bytes(home / "data" / "com.ombrix" / "logs", "not a folder");
    auto app = e2e::AppSession::start({ .binary = e2e::shipped_binary(), .home = home });
    first_command(*app);
    auto const logs = (home / "data" / "com.ombrix" / "logs").string();
    ASSERT_TRUE(e2e::page_waits_for(*app, toast_with(logs) + " && " + toast_with("The log file could not be written")
                    + " && document.getAnimations().every((a) => a.playState !== 'running')"));
    app->screenshot("startup-notice-log-en");
    // Said once: a new page of the same start does not say it again.
    ASSERT_TRUE(e2e::reload_after(*app));
    first_command(*app);
    // A notice that must not come cannot be waited for, so it gets a second to show up; checking
    // at once could pass merely by being early.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_FALSE(app->execute("return " + toast_with(logs)).get<bool>());
    app->stop();
}

}
