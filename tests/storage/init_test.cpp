// The start-up storage initialisation on real database files: a fresh start, a second
// start, each upgrade rule from a small fixture of an older shape, the repairs of an
// interrupted run, and each step's failure.

#include "framework/log/log.hpp"
#include "src/app_setup.hpp"
#include "src/storage/db.hpp"
#include "src/storage/favorite_commands.hpp"
#include "src/storage/init.hpp"
#include "src/storage/task_history.hpp"
#include "platform/fd.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <csignal>
#include <sys/resource.h>
#include <map>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>

namespace ombrix::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Epoch milliseconds for 2027-01-15 08:00:00 UTC. The fixture's starts take this as their clock,
// so names built from it, such as media_queue_1800000000000 and
// ombrix-unreadable-20270115T080000Z.db, and the updated_at values can be compared exactly.
constexpr std::int64_t start_time = 1'800'000'000'000;

using Rows = std::vector<std::string>;

// The tests write an older database with prepare(), run the start-up on it and read the result
// back with rows(), through connections of their own and not the pool's. gtest builds a new
// fixture object per test, so the folder and the counter begin fresh there; a test that loops over
// cases has to clear them itself between two cases.
class StorageInitTest : public ::testing::Test {
protected:
    // db_pool() takes no argument, so the pool a start leaves behind is shared by the whole
    // process. Without the reset a test could meet the database of the one before it.
    void SetUp() override { storage::testing::reset_pool_slot(); }
    // gtest calls this before the fixture's members are destroyed, so the slot is emptied while
    // the folder of its database still exists.
    void TearDown() override { storage::testing::reset_pool_slot(); }

    // SQLite puts its log beside this path as ombrix.db-wal and ombrix.db-shm, and the instance
    // lock is ombrix.db-instance. That is why several tests accept names beginning with
    // "ombrix.db" and treat another name as a sign that something was moved.
    std::filesystem::path file() const { return m_dir / "ombrix.db"; }

    // Leaves the file in an older shape before the start.
    void prepare(std::string_view script)
    {
        // The connection is a local one, so the script's work is written and its connection gone
        // before the start opens the same file.
        auto connection = Connection::open(DatabaseTarget::file(file())).value();
        auto done = connection->execute_batch(script);
        // A fatal assertion in a helper leaves the helper alone: the calling test goes on with its
        // next statement. The message shown here is therefore the first thing to read when a
        // fixture's SQL is wrong.
        ASSERT_TRUE(done.has_value()) << done.error().message;
    }

    // Runs the whole start-up to its end on the calling thread, on the fixture's file unless a
    // target is given. The result is handed back unchecked, as some tests expect a failure and
    // look at its message. It passes no set_aside callback; start_setting_aside() is for tests
    // that need one.
    Result<void> start(std::optional<DatabaseTarget> target = std::nullopt)
    {
        // Lets a second start within one test stand for a new run of the program; otherwise it
        // would find the pool of the first.
        storage::testing::reset_pool_slot();
        StorageInit init {
            .target = target ? std::move(target) : DatabaseTarget::file(file()),
            .pool = {},
            .sync_catalogue = [this]() -> asio::awaitable<void> {
                // The sync runs after the ffmpeg_versions step and before the ffmpeg_models step,
                // so the counter also tells how far a failed start got: 0 up to the versions step,
                // 1 from the models step on.
                ++m_sync_calls;
                // Makes the lambda a coroutine. Without it the body would fall off its end without
                // returning the awaitable that its type promises.
                co_return;
            },
            .clock = [] { return start_time; },
        };
        return framework::Runtime::global().block_on(run_storage_init(std::move(init)));
    }

    // A start on the file without a catalogue sync, keeping each set-aside it tells of.
    Result<void> start_setting_aside(std::vector<SetAside>& told, std::optional<std::filesystem::path> at = std::nullopt)
    {
        // As in start(): a pool left by an earlier start in the same test must not stand in for
        // the opening of the file, which is what these tests are about.
        storage::testing::reset_pool_slot();
        // The sync is left empty, which the start accepts: tests using this helper expect it to
        // succeed with the built-in favourites in place. The path can be given separately so that
        // the database may be reached through a link.
        return framework::Runtime::global().block_on(run_storage_init({
            .target = DatabaseTarget::file(at.value_or(file())),
            .pool = {},
            .sync_catalogue = {},
            .clock = [] { return start_time; },
            .set_aside = [&](SetAside const& aside) { told.push_back(aside); },
        }));
    }

    // Every row as "a|b|NULL", for compact and exact checks.
    Rows rows(std::string_view sql)
    {
        // A new connection sees what others have committed, so a check that passes also shows that
        // the start's work was committed and not left in an open transaction.
        auto connection = Connection::open(DatabaseTarget::file(file())).value();
        auto statement = connection->query(sql);
        // A statement that cannot be prepared, for instance on a missing table, becomes one row
        // with SQLite's reason. The matcher then fails and prints that reason, where value() on
        // the failed result would end the test without it.
        if (!statement)
            return { "error: " + statement.error().message };
        return statement
            ->fetch_all([](Row const& row) {
                std::vector<std::string> cells;
                for (int i = 0; i < row.column_count(); ++i) {
                    // SQLite types the value and not the column, so the cell itself is asked. This
                    // keeps NULL apart from an empty text: a row with status 'success', input_path
                    // '' and output_path NULL reads "success||NULL".
                    switch (row.type(i)) {
                    case ColumnType::Null: cells.emplace_back("NULL"); break;
                    case ColumnType::Integer: cells.push_back(std::to_string(row.int64(i))); break;
                    // Text lands here, and so would a real or a blob, which are then compared in
                    // their text form.
                    default: cells.emplace_back(row.text(i)); break;
                    }
                }
                return fmt::format("{}", fmt::join(cells, "|"));
            })
            .value();
    }

    // Leaves out SQLite's own tables, such as the sqlite_sequence that AUTOINCREMENT brings. Views
    // are not listed either. The order by name lets tests compare the whole list, so that a table
    // left over by a step is noticed as well as a missing one.
    Rows tables() { return rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"); }
    // The names come in the table's own order, in which a column added by ALTER TABLE stands last.
    // A table that does not exist gives an empty list and not an error.
    Rows columns(std::string_view table) { return rows(fmt::format("SELECT name FROM pragma_table_info('{}')", table)); }

    tests::TempDir m_dir;
    // Counts over the starts made through start() in one test. A test with several cases sets it
    // back to 0 before each of them.
    int m_sync_calls { 0 };
};

TEST_F(StorageInitTest, AFreshStartCreatesEveryTableAtItsVersionAndSeedsIt)
{
    ASSERT_TRUE(start().has_value());
    EXPECT_THAT(tables(), ElementsAre("favorite_commands", "favorite_sync_meta", "ffmpeg_models", "ffmpeg_versions", "media_queue",
                              "meta", "task_history", "updater_guard_event"));
    // Three names for eight tables: the others have no version here and are upgraded by looking at
    // their columns. The entry "updater_guard_events" is in the plural although the table it
    // speaks of is updater_guard_event.
    EXPECT_THAT(rows("SELECT name, version FROM meta ORDER BY name"),
        ElementsAre("media_queue|1", "task_history|5", "updater_guard_events|3"));
    EXPECT_EQ(m_sync_calls, 1);

    EXPECT_THAT(columns("media_queue"), ElementsAre("id", "task_data", "created_at"));
    EXPECT_THAT(columns("task_history"), ElementsAre("id", "task_type", "status", "input_path", "output_path", "created_at",
                                             "finished_at", "error_message", "task_data", "command_line"));
    EXPECT_THAT(columns("updater_guard_event"), ElementsAre("id", "success", "reason", "created_at"));
    // The twelve checked ones and url_origin.
    EXPECT_EQ(columns("ffmpeg_versions").size(), 13u);
    // The older model table used further down has nine columns; the seven it lacks are
    // homepage_url, file_name, file_size, local_path, command_hint, download_state and installed.
    EXPECT_EQ(columns("ffmpeg_models").size(), 16u);
    EXPECT_EQ(columns("favorite_commands").size(), 10u);

    // A negative start makes substr count from the end. For ggml-small.bin, 14 characters long,
    // the last 14 characters of the URL are compared with the name, and the closing 1 says that
    // they agree. In a new table the rowid order is the order of insertion.
    EXPECT_THAT(rows("SELECT id, file_name, file_size, local_path, download_state, installed, updated_at, "
                     "substr(download_url, -length(file_name)) = file_name FROM ffmpeg_models ORDER BY rowid"),
        ElementsAre(fmt::format("whisper-small-ggml|ggml-small.bin|488000000|NULL|not_downloaded|0|{}|1", start_time),
            fmt::format("whisper-medium-ggml|ggml-medium.bin|1610612736|NULL|not_downloaded|0|{}|1", start_time),
            fmt::format("rnnoise-std-rnnn|std.rnnn|303104|NULL|not_downloaded|0|{}|1", start_time)));

    // Newest first has to give the built-in order back, because the seeding hands out falling
    // times. If two rows shared a time, their order in this result would be undefined.
    auto favorites = rows("SELECT id, title, command, created_at, updated_at, description, deleted_at, sync_state, server_version, "
                          "updated_by_device_id FROM favorite_commands ORDER BY updated_at DESC");
    ASSERT_EQ(favorites.size(), 10u);
    // The second group is the number of the id. It is compared with that of the first row and not
    // with a fixed value, so the test does not depend on how many ids the process made before.
    std::regex const id_form(R"(fav-(\d+)-(\d+)\|.*)");
    std::optional<long> first_sequence;
    for (std::size_t i = 0; i < favorites.size(); ++i) {
        SCOPED_TRACE(i);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(favorites[i], match, id_form)) << favorites[i];
        auto const sequence = std::stol(match[2]);
        // Takes the number of row 0 and keeps it from then on, so row i must carry that number
        // plus i.
        first_sequence = first_sequence.value_or(sequence);
        EXPECT_EQ(sequence, *first_sequence + static_cast<long>(i));
        // Row 0 is expected at 1800000000010 and row 9 at 1800000000001: the first built-in
        // favourite is the newest, and the ten times are distinct.
        auto const at = start_time + 10 - static_cast<std::int64_t>(i);
        EXPECT_THAT(favorites[i], HasSubstr(fmt::format("|{}|{}|{}|{}|NULL|NULL|synced|NULL|NULL", builtin_favorites[i].title,
                                      builtin_favorites[i].command, at, at)));
    }
    // The double quotes and colons of a command must reach the table unchanged, as the row holds
    // the command line as the user would type it.
    EXPECT_THAT(favorites[7], HasSubstr(R"(-filter:v "crop=w:h:x:y" output.mp4)"));
}

TEST_F(StorageInitTest, ASecondStartDuplicatesNothingAndKeepsHistory)
{
    ASSERT_TRUE(start().has_value());
    // One row in each of the three tables that have a recorded version, where a needless rebuild
    // would lose it. The first INSERT names no columns, so its ten values must follow the order of
    // the task_history columns.
    prepare("INSERT INTO task_history VALUES ('t1', 'ffmpeg', 'success', 'in.mp4', 'out.mp4', 1, 2, NULL, '{}', NULL);"
            "INSERT INTO media_queue (task_data, created_at) VALUES ('{}', 1);"
            "INSERT INTO updater_guard_event (success, reason, created_at) VALUES (0, 'offline', 1);");
    auto const before = tables();

    ASSERT_TRUE(start().has_value());
    // An unchanged list also shows that no table was moved aside, since that would add a name
    // ending in the start time.
    EXPECT_EQ(tables(), before);
    EXPECT_THAT(rows("SELECT count(*) FROM favorite_commands"), ElementsAre("10"));
    EXPECT_THAT(rows("SELECT count(*) FROM ffmpeg_models"), ElementsAre("3"));
    EXPECT_THAT(rows("SELECT id, status FROM task_history"), ElementsAre("t1|success"));
    EXPECT_THAT(rows("SELECT count(*) FROM media_queue"), ElementsAre("1"));
    EXPECT_THAT(rows("SELECT reason FROM updater_guard_event"), ElementsAre("offline"));
    EXPECT_THAT(rows("SELECT name, version FROM meta ORDER BY name"),
        ElementsAre("media_queue|1", "task_history|5", "updater_guard_events|3"));
}

// The queue's rule: a recorded version other than 1, or none at all, has the table renamed whole
// and an empty one made in its place. Nothing is copied over, so old rows are found under the new
// name only.
TEST_F(StorageInitTest, AQueueOfAnotherVersionIsMovedAsideWithItsRows)
{
    struct Case {
        // Where the case is written down. It goes into the trace, so that a failure inside the
        // loop points to its entry.
        int line;
        std::string_view meta_row;
    };
    for (auto const& row : std::vector<Case> {
             { __LINE__, "" },
             { __LINE__, "INSERT INTO meta VALUES ('media_queue', 2);" },
         }) {
        SCOPED_TRACE(row.line);
        // The cases share one path. Without this the fixture's CREATE TABLE would fail on the
        // table that the previous case left.
        std::filesystem::remove(file());
        prepare(fmt::format("CREATE TABLE meta (name text NOT NULL PRIMARY KEY, version integer NOT NULL DEFAULT 0); {}"
                            "CREATE TABLE media_queue (id INTEGER PRIMARY KEY, task_data TEXT, priority INTEGER);"
                            "INSERT INTO media_queue VALUES (1, 'old', 9);",
            row.meta_row));
        ASSERT_TRUE(start().has_value());
        // The aside name is the table's name, an underscore and the clock's milliseconds. SELECT *
        // shows that the old shape survives too, with the priority column that the new table does
        // not have.
        EXPECT_THAT(rows(fmt::format("SELECT * FROM media_queue_{}", start_time)), ElementsAre("1|old|9"));
        EXPECT_THAT(rows("SELECT count(*) FROM media_queue"), ElementsAre("0"));
        EXPECT_THAT(columns("media_queue"), ElementsAre("id", "task_data", "created_at"));
        // The version is recorded along with the rebuild, so the next start finds 1 and leaves the
        // new table alone.
        EXPECT_THAT(rows("SELECT version FROM meta WHERE name = 'media_queue'"), ElementsAre("1"));
    }
}

// For the queue the recorded version decides and not the table: at 1 the start succeeds without
// creating one. A change that deletes media_queue must therefore take its meta row away too, or
// the table stays missing.
TEST_F(StorageInitTest, AQueueRecordedAtVersionOneIsLeftAloneEvenWhenMissing)
{
    prepare("CREATE TABLE meta (name text NOT NULL PRIMARY KEY, version integer NOT NULL DEFAULT 0);"
            "INSERT INTO meta VALUES ('media_queue', 1);");
    ASSERT_TRUE(start().has_value());
    EXPECT_THAT(tables(), ::testing::Not(::testing::Contains("media_queue")));
}

// Two questions decide the fate of a history table. Below version 5 it is dropped with its rows,
// whatever its shape. From 5 on its columns decide: with our ten among them it stays, and with one
// of them missing it is moved aside. In each of the eight cases the version recorded afterwards is
// 5.
TEST_F(StorageInitTest, HistoryBelowVersionFiveIsDroppedALaterOneKeptAndOneWithoutOurColumnsMovedAside)
{
    // The ten columns the program uses. The row's status is 'success', so the repairs at the end
    // of the start, which look for unfinished runs, do not touch it and cannot blur the result.
    constexpr std::string_view ours = "CREATE TABLE task_history (id TEXT PRIMARY KEY, task_type TEXT, status TEXT, input_path TEXT,"
                                      " output_path TEXT, created_at INTEGER, finished_at INTEGER, error_message TEXT,"
                                      " task_data TEXT, command_line TEXT);"
                                      "INSERT INTO task_history VALUES ('old', 'ffmpeg', 'success', '', NULL, 1, 2, NULL, '{}', NULL);";
    // Our ten columns and a foreign eleventh. It must stay in place: extra columns do no harm to
    // statements that name the ones they use.
    constexpr std::string_view wider = "CREATE TABLE task_history (id TEXT PRIMARY KEY, task_type TEXT, status TEXT, input_path TEXT,"
                                       " output_path TEXT, created_at INTEGER, finished_at INTEGER, error_message TEXT,"
                                       " task_data TEXT, command_line TEXT, priority INTEGER);"
                                       "INSERT INTO task_history VALUES ('old', 'ffmpeg', 'success', '', NULL, 1, 2, NULL, '{}', NULL, 7);";
    // Ours but for command_line.
    constexpr std::string_view narrower = "CREATE TABLE task_history (id TEXT PRIMARY KEY, task_type TEXT, status TEXT, input_path TEXT,"
                                          " output_path TEXT, created_at INTEGER, finished_at INTEGER, error_message TEXT, task_data TEXT);"
                                          "INSERT INTO task_history VALUES ('old', 'ffmpeg', 'success', '', NULL, 1, 2, NULL, '{}');";
    // Shares no column name with ours. Its key is uid, so the SELECT of id below can work only on
    // a table newly made in its place.
    constexpr std::string_view later = "CREATE TABLE task_history (uid TEXT PRIMARY KEY, kind TEXT, state INTEGER);"
                                       "INSERT INTO task_history VALUES ('old', 'ffmpeg', 3);";
    auto const aside = fmt::format("task_history_{}", start_time);
    struct Case {
        int line;
        int version;
        std::string_view table;
        // The ids expected in task_history after the start; empty means a new table or one without
        // rows.
        Rows live;
        // The rows expected in the table set aside. Empty stands for no such table at all, which
        // is checked by name, so a dropped history is told apart from a moved one.
        Rows moved;
    };
    for (auto const& row : std::vector<Case> {
             { __LINE__, 4, ours, {}, {} },
             { __LINE__, -3, ours, {}, {} },
             { __LINE__, 5, ours, { "old" }, {} },
             // A later version with all our columns, one of its own beside them.
             { __LINE__, 6, ours, { "old" }, {} },
             { __LINE__, 6, wider, { "old" }, {} },
             { __LINE__, 6, narrower, {}, { "old|ffmpeg|success||NULL|1|2|NULL|{}" } },
             { __LINE__, 99, later, {}, { "old|ffmpeg|3" } },
             // Written by a later version and then given our version by an earlier start.
             { __LINE__, 5, later, {}, { "old|ffmpeg|3" } },
         }) {
        SCOPED_TRACE(row.line);
        std::filesystem::remove(file());
        prepare(fmt::format("CREATE TABLE meta (name text NOT NULL PRIMARY KEY, version integer NOT NULL DEFAULT 0);"
                            "INSERT INTO meta VALUES ('task_history', {});{}",
            row.version, row.table));
        ASSERT_TRUE(start().has_value());
        EXPECT_EQ(rows("SELECT id FROM task_history"), row.live);
        // The number can also go down: a table from version 6 or 99 is recorded as 5 after this
        // start. That is why version 5 alone does not prove our shape, and why the last case has a
        // foreign table under it.
        EXPECT_THAT(rows("SELECT version FROM meta WHERE name = 'task_history'"), ElementsAre("5"));
        // Moved aside whole, never read again.
        EXPECT_EQ(rows(fmt::format("SELECT name FROM sqlite_master WHERE name = '{}'", aside)), row.moved.empty() ? Rows {} : Rows { aside });
        if (!row.moved.empty()) {
            // Read with SELECT * to show that the rows were kept in their own shape, for example
            // "old|ffmpeg|3" from the three-column table.
            EXPECT_EQ(rows(fmt::format(R"(SELECT * FROM "{}")", aside)), row.moved);
        }
    }
}

// Going from version 2 to 3 touches two tables with nearly the same name: the singular one is in
// use and stays as it is, while the plural one is renamed with the start time.
TEST_F(StorageInitTest, AnUpdateGuardUpgradeKeepsTheLiveTableAndMovesThePluralAside)
{
    // Rows 1 and 2 are inserted and 2 is deleted, so SQLite's sqlite_sequence remembers 2 as the
    // highest number while the highest row is 1. Only this gap lets the test tell an untouched
    // table from one that was rebuilt with its rows copied.
    prepare("CREATE TABLE meta (name text NOT NULL PRIMARY KEY, version integer NOT NULL DEFAULT 0);"
            "INSERT INTO meta VALUES ('updater_guard_events', 2);"
            "CREATE TABLE updater_guard_event (id INTEGER PRIMARY KEY AUTOINCREMENT, success INTEGER NOT NULL, reason TEXT, created_at INTEGER NOT NULL);"
            "INSERT INTO updater_guard_event (success, reason, created_at) VALUES (0, 'kept', 1), (1, NULL, 2);"
            "DELETE FROM updater_guard_event WHERE id = 2;"
            "CREATE TABLE updater_guard_events (x);"
            "INSERT INTO updater_guard_events VALUES ('plural');");
    ASSERT_TRUE(start().has_value());
    EXPECT_THAT(rows("SELECT id, reason FROM updater_guard_event"), ElementsAre("1|kept"));
    EXPECT_THAT(rows(fmt::format("SELECT x FROM updater_guard_events_{}", start_time)), ElementsAre("plural"));
    EXPECT_THAT(rows("SELECT version FROM meta WHERE name = 'updater_guard_events'"), ElementsAre("3"));
    // AUTOINCREMENT never hands out the number of the deleted highest row again.
    prepare("INSERT INTO updater_guard_event (success, reason, created_at) VALUES (1, NULL, 3);");
    // With the remembered 2 the next id is 3. A table made anew and filled with row 1 would have
    // handed out 2.
    EXPECT_THAT(rows("SELECT max(id) FROM updater_guard_event"), ElementsAre("3"));
}

TEST_F(StorageInitTest, AnIncompleteVersionTableIsRenamedAsideAndCreatedAnew)
{
    // Eleven of the twelve columns that are checked; is_active is the one left out. The cases add
    // it in the wrong letters or properly.
    constexpr std::string_view full = "row_key TEXT PRIMARY KEY NOT NULL, source TEXT NOT NULL, os TEXT NOT NULL, version TEXT NOT NULL, "
                                      "published_at TEXT, download_url TEXT, arch TEXT, local_path TEXT, updated_at INTEGER NOT NULL, "
                                      "download_state TEXT NOT NULL DEFAULT 'not_downloaded', installed INTEGER NOT NULL DEFAULT 0";
    struct Case {
        int line;
        std::string columns;
        bool moved;
    };
    // The column names are compared letter by letter, stricter than SQLite itself: Is_Active does
    // not count as is_active and the table is renamed. An extra column is no reason to rename, and
    // the missing url_origin is simply added.
    for (auto const& row : std::vector<Case> {
             { __LINE__, std::string(full), true },
             { __LINE__, std::string(full) + ", Is_Active INTEGER", true },
             { __LINE__, std::string(full) + ", is_active INTEGER NOT NULL DEFAULT 0, extra TEXT", false },
         }) {
        SCOPED_TRACE(row.line);
        std::filesystem::remove(file());
        // The INSERT names the five columns without a default, so that it fits the three shapes
        // alike.
        prepare(fmt::format("CREATE TABLE ffmpeg_versions ({});"
                            "INSERT INTO ffmpeg_versions (row_key, source, os, version, updated_at) VALUES ('k', 's', 'linux', '7.0', 1);",
            row.columns));
        ASSERT_TRUE(start().has_value());
        // This table's aside name has "_legacy_" in it, unlike those of the queue, the history and
        // the update guard.
        auto const legacy = fmt::format("ffmpeg_versions_legacy_{}", start_time);
        if (row.moved) {
            EXPECT_THAT(rows(fmt::format("SELECT row_key FROM {}", legacy)), ElementsAre("k"));
            EXPECT_THAT(rows("SELECT count(*) FROM ffmpeg_versions"), ElementsAre("0"));
            // The new table has the full 13 columns. The kept one below has 14: the twelve checked
            // ones, extra and url_origin.
            EXPECT_EQ(columns("ffmpeg_versions").size(), 13u);
        } else {
            EXPECT_THAT(tables(), ::testing::Not(::testing::Contains(legacy)));
            EXPECT_THAT(rows("SELECT row_key FROM ffmpeg_versions"), ElementsAre("k"));
            // Kept, with url_origin added beside its extra column.
            EXPECT_EQ(columns("ffmpeg_versions").size(), 14u);
        }
    }
}

TEST_F(StorageInitTest, AnOlderModelTableGainsItsColumnsAndKeepsLocalState)
{
    // Two rows in the old nine-column shape: one with an id of the user's own and one with the id
    // of a built-in model. The seeding must leave the first alone and bring the second up to date.
    prepare("CREATE TABLE ffmpeg_models (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL, slug TEXT NOT NULL, model_type TEXT NOT NULL,"
            " provider TEXT NOT NULL, description TEXT, version TEXT, download_url TEXT, updated_at INTEGER NOT NULL);"
            "INSERT INTO ffmpeg_models VALUES ('custom', 'Mine', 'mine', 'ASR', 'me', NULL, NULL, NULL, 5);"
            "INSERT INTO ffmpeg_models VALUES ('whisper-small-ggml', 'Old name', 'old', 'ASR', 'x', 'old', 'v0', 'http://old', 5);");
    ASSERT_TRUE(start().has_value());
    EXPECT_EQ(columns("ffmpeg_models").size(), 16u);
    // The custom model has no command_hint and keeps its time 5, while the three built-in ones
    // have a hint and the start's time. The added columns are filled from their defaults, hence
    // not_downloaded and 0.
    EXPECT_THAT(rows("SELECT id, command_hint IS NULL, download_state, installed, updated_at FROM ffmpeg_models ORDER BY id"),
        ElementsAre("custom|1|not_downloaded|0|5", fmt::format("rnnoise-std-rnnn|0|not_downloaded|0|{}", start_time),
            fmt::format("whisper-medium-ggml|0|not_downloaded|0|{}", start_time),
            fmt::format("whisper-small-ggml|0|not_downloaded|0|{}", start_time)));

    // A model the user downloaded stays downloaded; its descriptive columns follow the build.
    prepare("UPDATE ffmpeg_models SET download_state = 'downloaded', installed = 1, local_path = '/m/ggml-small.bin', name = 'stale' "
            "WHERE id = 'whisper-small-ggml';");
    ASSERT_TRUE(start().has_value());
    // The name is back to the built-in one, but state, installed and path are the user's. An
    // upsert that replaced the whole row would forget a file that is still on the disk.
    EXPECT_THAT(rows("SELECT name, download_state, installed, local_path FROM ffmpeg_models WHERE id = 'whisper-small-ggml'"),
        ElementsAre("Whisper Small (GGML)|downloaded|1|/m/ggml-small.bin"));
}

TEST_F(StorageInitTest, AnOlderFavoriteTableGainsItsColumnsAndBlankSyncStatesAreRepaired)
{
    prepare("CREATE TABLE favorite_commands (id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL, command TEXT NOT NULL,"
            " created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
            "INSERT INTO favorite_commands VALUES ('old', 'Mine', 'ffmpeg -i a b', 1, 2);");
    ASSERT_TRUE(start().has_value());
    // The five new columns stand at the end, description after updated_at, because ALTER TABLE can
    // only append. Statements on this table therefore have to name their columns: the order
    // differs between an upgraded table and one created in another order.
    EXPECT_THAT(columns("favorite_commands"), ElementsAre("id", "title", "command", "created_at", "updated_at", "description",
                                                  "deleted_at", "sync_state", "server_version", "updated_by_device_id"));
    // One row already: nothing seeded.
    EXPECT_THAT(rows("SELECT id, description, deleted_at, sync_state, server_version, updated_by_device_id FROM favorite_commands"),
        ElementsAre("old|NULL|NULL|synced|NULL|NULL"));

    // An empty text and one of blanks both count as no state at all, whereas pending_upsert is a
    // real one and marks work still to be done, so it must come through.
    prepare("INSERT INTO favorite_commands (id, title, command, created_at, updated_at, sync_state) VALUES"
            " ('empty', 't', 'c', 1, 7, ''), ('blanks', 't', 'c', 1, 8, '   '), ('pending', 't', 'c', 1, 9, 'pending_upsert');");
    ASSERT_TRUE(start().has_value());
    // The times 7 and 8 are unchanged: the repair sets the state and nothing else, so the rows do
    // not look newly edited.
    EXPECT_THAT(rows("SELECT id, sync_state, updated_at FROM favorite_commands WHERE id != 'old' ORDER BY updated_at"),
        ElementsAre("empty|synced|7", "blanks|synced|8", "pending|pending_upsert|9"));
}

// Whether to seed is decided by counting rows, deleted ones included. A user who has removed the
// whole list thus does not get the built-in favourites back at the next start.
TEST_F(StorageInitTest, OnlySoftDeletedFavoritesStillCountAsFavorites)
{
    prepare("CREATE TABLE favorite_commands ( id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL, description TEXT, command TEXT NOT NULL,"
            " created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, deleted_at INTEGER, sync_state TEXT NOT NULL DEFAULT 'synced',"
            " server_version INTEGER, updated_by_device_id TEXT );"
            "INSERT INTO favorite_commands (id, title, command, created_at, updated_at, deleted_at) VALUES ('gone', 't', 'c', 1, 2, 3);");
    // The SELECT below has no filter on deleted_at, so a seeded row would show up beside "gone".
    ASSERT_TRUE(start().has_value());
    EXPECT_THAT(rows("SELECT id FROM favorite_commands"), ElementsAre("gone"));
}

TEST_F(StorageInitTest, AFavoriteCountThatFailsSeedsNothing)
{
    // Readable shape, but counting it fails at run time.
    prepare("CREATE VIEW favorite_commands AS SELECT 'id' AS id, abs(-9223372036854775807 - 1) AS title, NULL AS description,"
            " NULL AS command, 0 AS created_at, 0 AS updated_at, NULL AS deleted_at, 'synced' AS sync_state, NULL AS server_version,"
            " NULL AS updated_by_device_id;");
    // Seeding into the view would fail the step; skipping it lets start-up complete.
    EXPECT_TRUE(start().has_value());
}

// A download cannot outlive the program that ran it, so 'downloading' at start-up is settled by
// the installed flag: 1 becomes downloaded, 0 becomes failed, and the row gets the start's time.
// Other states keep both their value and their time, as row c shows.
TEST_F(StorageInitTest, DownloadsLeftRunningAreSettled)
{
    // Both tables have the columns the steps ask for, so neither is renamed and the rows seen
    // below are the ones inserted here.
    prepare("CREATE TABLE ffmpeg_versions ( row_key TEXT PRIMARY KEY NOT NULL, source TEXT NOT NULL, os TEXT NOT NULL, version TEXT NOT NULL,"
            " published_at TEXT, download_url TEXT, arch TEXT, local_path TEXT, updated_at INTEGER NOT NULL,"
            " download_state TEXT NOT NULL DEFAULT 'not_downloaded', installed INTEGER NOT NULL DEFAULT 0, is_active INTEGER NOT NULL DEFAULT 0 );"
            "INSERT INTO ffmpeg_versions (row_key, source, os, version, updated_at, download_state, installed) VALUES"
            " ('a', 's', 'linux', '1', 1, 'downloading', 1), ('b', 's', 'linux', '2', 1, 'downloading', 0),"
            " ('c', 's', 'linux', '3', 1, 'not_downloaded', 0);"
            "CREATE TABLE ffmpeg_models ( id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL, slug TEXT NOT NULL, model_type TEXT NOT NULL,"
            " provider TEXT NOT NULL, description TEXT, version TEXT, download_url TEXT, homepage_url TEXT, file_name TEXT, file_size INTEGER,"
            " local_path TEXT, command_hint TEXT, updated_at INTEGER NOT NULL, download_state TEXT NOT NULL DEFAULT 'not_downloaded',"
            " installed INTEGER NOT NULL DEFAULT 0 );"
            "INSERT INTO ffmpeg_models (id, name, slug, model_type, provider, updated_at, download_state, installed) VALUES"
            " ('custom', 'n', 's', 't', 'p', 1, 'downloading', 1), ('rnnoise-std-rnnn', 'n', 's', 't', 'p', 1, 'downloading', 0);");
    ASSERT_TRUE(start().has_value());
    EXPECT_THAT(rows("SELECT row_key, download_state, updated_at FROM ffmpeg_versions ORDER BY row_key"),
        ElementsAre(fmt::format("a|downloaded|{}", start_time), fmt::format("b|failed|{}", start_time), "c|not_downloaded|1"));
    // The seeding has been over rnnoise-std-rnnn as well, but it leaves download_state alone, so
    // its "failed" comes from the settling. The other two built-in models are left out by the
    // WHERE.
    EXPECT_THAT(rows("SELECT id, download_state, updated_at FROM ffmpeg_models WHERE id IN ('custom', 'rnnoise-std-rnnn') ORDER BY id"),
        ElementsAre(fmt::format("custom|downloaded|{}", start_time), fmt::format("rnnoise-std-rnnn|failed|{}", start_time)));
}

// The test of the age rule: a row in 'processing' or 'idle' whose created_at is more than two
// hours back becomes an error with the message "Task interrupted" and the start's time as its end.
TEST_F(StorageInitTest, TasksInterruptedMoreThanTwoHoursAgoAreMarkedAndLogged)
{
    // A folder of its own, so that the log file does not lie among the files of the database.
    tests::TempDir logs;
    // With a fixed clock and a file as its target the log can be compared as a whole text, time
    // stamp included.
    auto logger = log::Logger::create({ .global_level = log::Level::Info, .target_levels = {}, .to_stdout = false,
        .file_dir = logs.path(), .file_name = "test.log", .max_file_size = 1'000'000, .clock = [] { return start_time; } });
    ASSERT_TRUE(logger.has_value());
    log::install(std::move(*logger));

    // Two hours are 7,200,000 ms. One millisecond more makes a row stale, while exactly two hours,
    // the row below, does not: the comparison is strict.
    auto const old = start_time - 7'200'001;
    auto const boundary = start_time - 7'200'000;
    // The doubled braces are fmt's way to write one, so the stored task_data is {}. The
    // command_line is NULL in these rows, which keeps the other repair, the one for our own cut
    // runs, away from them.
    prepare(fmt::format(
        "CREATE TABLE meta (name text NOT NULL PRIMARY KEY, version integer NOT NULL DEFAULT 0);"
        "INSERT INTO meta VALUES ('task_history', 5);"
        "CREATE TABLE task_history (id TEXT PRIMARY KEY, task_type TEXT, status TEXT, input_path TEXT, output_path TEXT,"
        " created_at INTEGER, finished_at INTEGER, error_message TEXT, task_data TEXT, command_line TEXT);"
        "INSERT INTO task_history VALUES"
        " ('old-processing', 'ffmpeg', 'processing', '', NULL, {0}, 0, NULL, '{{}}', NULL),"
        " ('old-idle', 'ffmpeg', 'idle', '', NULL, {0}, 0, NULL, '{{}}', NULL),"
        " ('old-success', 'ffmpeg', 'success', '', NULL, {0}, 5, NULL, '{{}}', NULL),"
        " ('exactly-two-hours', 'ffmpeg', 'processing', '', NULL, {1}, 0, NULL, '{{}}', NULL),"
        " ('young', 'ffmpeg', 'idle', '', NULL, {2}, 0, NULL, '{{}}', NULL);",
        old, boundary, start_time - 1));
    ASSERT_TRUE(start().has_value());
    // Of the five rows, two change: old and unfinished must both hold. old-success is old enough
    // but finished, and keeps its end time 5.
    EXPECT_THAT(rows("SELECT id, status, error_message, finished_at FROM task_history ORDER BY id"),
        ElementsAre("exactly-two-hours|processing|NULL|0", fmt::format("old-idle|error|Task interrupted|{}", start_time),
            fmt::format("old-processing|error|Task interrupted|{}", start_time), "old-success|success|NULL|5", "young|idle|NULL|0"));

    // The second start finds nothing stale and says nothing.
    ASSERT_TRUE(start().has_value());
    // The whole file is compared, so this also proves that the second start wrote nothing. The 2
    // counts old-processing and old-idle.
    EXPECT_EQ(tests::read_bytes(logs / "test.log"), "[2027-01-15][08:00:00][INFO][ombrix_lib] Marked 2 stale tasks as interrupted\n");
}

TEST_F(StorageInitTest, RunsCutShortByTheEndOfTheProgramAreFailedAtTheNextStart)
{
    // The runner's rows carry their command line; no run of ours is under way at start-up.
    prepare(fmt::format(
        "CREATE TABLE meta (name text NOT NULL PRIMARY KEY, version integer NOT NULL DEFAULT 0);"
        "INSERT INTO meta VALUES ('task_history', 5);"
        "CREATE TABLE task_history (id TEXT PRIMARY KEY, task_type TEXT, status TEXT, input_path TEXT, output_path TEXT,"
        " created_at INTEGER, finished_at INTEGER, error_message TEXT, task_data TEXT, command_line TEXT);"
        "INSERT INTO task_history VALUES"
        " ('cut', 'ffmpeg', 'processing', 'in.mp4', '/o/a.mp4', {0}, {0}, NULL, '{{}}', 'ffmpeg -i in.mp4 a.mp4'),"
        " ('done', 'ffmpeg', 'finished', 'in.mp4', '/o/b.mp4', {0}, {0}, NULL, '{{}}', 'ffmpeg -i in.mp4 b.mp4'),"
        " ('failed', 'ffmpeg', 'error', 'in.mp4', '/o/c.mp4', {0}, {0}, 'boom', '{{}}', 'ffmpeg -i in.mp4 c.mp4'),"
        " ('foreign', 'ffmpeg', 'processing', '', NULL, {0}, 0, NULL, '{{}}', NULL);",
        start_time - 1));
    ASSERT_TRUE(start().has_value());
    // Only 'cut' changes: it is in 'processing' and has a command line. Its end time stays at
    // start_time - 1, where the age rule would have written the start's time. 'foreign' has no
    // command line and is too young for the age rule, so it remains as it was.
    EXPECT_THAT(rows("SELECT id, status, error_message, finished_at FROM task_history ORDER BY id"),
        ElementsAre(fmt::format("cut|error|{}|{}", storage::task_cut_short_message, start_time - 1),
            fmt::format("done|finished|NULL|{}", start_time - 1), fmt::format("failed|error|boom|{}", start_time - 1),
            "foreign|processing|NULL|0"));
}

TEST_F(StorageInitTest, AStartBesideAnotherInstanceOnTheSameDatabaseLeavesItsRunsAlone)
{
    // Another instance on this database (another network namespace, or a start that could
    // not reach the first one) holds the lock beside it for its life: the rows "processing"
    // may be its live runs, old ones included, and neither repair touches them.
    auto const old = start_time - 3 * 7'200'000;
    prepare(fmt::format(
        "CREATE TABLE meta (name text NOT NULL PRIMARY KEY, version integer NOT NULL DEFAULT 0);"
        "INSERT INTO meta VALUES ('task_history', 5);"
        "CREATE TABLE task_history (id TEXT PRIMARY KEY, task_type TEXT, status TEXT, input_path TEXT, output_path TEXT,"
        " created_at INTEGER, finished_at INTEGER, error_message TEXT, task_data TEXT, command_line TEXT);"
        "INSERT INTO task_history VALUES"
        " ('live', 'ffmpeg', 'processing', 'in.mp4', '/o/a.mp4', {0}, {0}, NULL, '{{}}', 'ffmpeg -i in.mp4 a.mp4'),"
        " ('long', 'ffmpeg', 'processing', 'in.mp4', '/o/b.mp4', {1}, {1}, NULL, '{{}}', 'ffmpeg -i in.mp4 b.mp4');",
        start_time - 1, old));
    {
        // Its own open file, as another process's would be: flock locks belong to it.
        platform::Fd other(::open((file().string() + "-instance").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(other);
        // Instances hold the lock shared, so several can run on one database. A start that wants
        // to know whether it is alone needs it exclusively, and this shared hold is enough to
        // refuse that. The descriptor closes at the end of the block, and the lock goes with it.
        ASSERT_EQ(::flock(other.get(), LOCK_SH), 0);
        ASSERT_TRUE(start().has_value());
        EXPECT_THAT(rows("SELECT id, status FROM task_history ORDER BY id"), ElementsAre("live|processing", "long|processing"));
    }
    // Once it has ended, the next start is alone and finds them cut short.
    storage::testing::reset_pool_slot();
    // Nothing in the rows has changed since the last start; the lock that is gone makes the whole
    // difference.
    ASSERT_TRUE(start().has_value());
    // The six-hour-old row also ends with the cut-short message and not with "Task interrupted":
    // for a run with a command line the repair of our own runs has the first word.
    EXPECT_THAT(rows("SELECT id, status, error_message FROM task_history ORDER BY id"),
        ElementsAre(fmt::format("live|error|{}", storage::task_cut_short_message),
            fmt::format("long|error|{}", storage::task_cut_short_message)));
}

TEST_F(StorageInitTest, ABrokenHistoryTableDoesNotStopStartUpAtTheRepair)
{
    // The repair's UPDATE fails (no such column); start-up completes regardless.
    prepare("CREATE TABLE meta (name text NOT NULL PRIMARY KEY, version integer NOT NULL DEFAULT 0);"
            "INSERT INTO meta VALUES ('task_history', 5);"
            "CREATE TABLE task_history (id TEXT PRIMARY KEY);");
    EXPECT_TRUE(start().has_value());
}

// Shows the order of the steps by breaking them one after another: media_queue, task_history, the
// update guard, ffmpeg_versions, then the catalogue sync, ffmpeg_models and favorite_commands,
// with the repair of the history last. A step that is moved needs its neighbours' cases changed
// with it.
TEST_F(StorageInitTest, EachFailingStepStopsStartUpBeforeTheNext)
{
    constexpr std::string_view meta = "CREATE TABLE meta (name text NOT NULL PRIMARY KEY, version integer NOT NULL DEFAULT 0);";
    struct Case {
        int line;
        std::string fixture;
        // The full text of the error: the step's prefix, the SQLite call that failed and SQLite's
        // own reason.
        std::string message;
        // The table that the following step would have created. It must be missing after the
        // failure; empty where nothing is checked.
        std::string_view absent_table;
        int sync_calls;
    };
    std::vector<Case> cases;
    // There is no meta table in this fixture, so the queue has no version and must be renamed.
    cases.push_back({ __LINE__,
        // The aside name is taken: the rename fails, with SQLite's reason.
        fmt::format("CREATE TABLE media_queue (x); INSERT INTO media_queue VALUES ('kept'); CREATE TABLE media_queue_{} (x);", start_time),
        fmt::format("failed to init media_queue: sqlite3_exec: there is already another table or index with this name: media_queue_{}", start_time),
        "task_history", 0 });
    // No version is recorded for the history, which counts as below 5, so the step tries to drop
    // it. A view of that name refuses DROP TABLE.
    cases.push_back({ __LINE__, std::string(meta) + "CREATE VIEW task_history AS SELECT 1;",
        "failed to init task_history: sqlite3_prepare_v3: use DROP VIEW to delete view task_history", "updater_guard_event", 0 });
    // The WHEN clause lets the rows of media_queue and task_history into meta and refuses the
    // update guard's, so the earlier steps succeed and this one is the first to fail.
    cases.push_back({ __LINE__,
        std::string(meta)
            + "CREATE TRIGGER refuse BEFORE INSERT ON meta WHEN NEW.name = 'updater_guard_events' BEGIN SELECT RAISE(ABORT, 'refused'); END;",
        "failed to init updater_guard: sqlite3_step: refused", "ffmpeg_versions", 0 });
    // The trigger fires per updated row, so the fixture needs one in 'downloading'; without it the
    // settling would touch nothing and the step would pass.
    cases.push_back({ __LINE__,
        "CREATE TABLE ffmpeg_versions ( row_key TEXT PRIMARY KEY NOT NULL, source TEXT NOT NULL, os TEXT NOT NULL, version TEXT NOT NULL,"
        " published_at TEXT, download_url TEXT, arch TEXT, local_path TEXT, updated_at INTEGER NOT NULL,"
        " download_state TEXT NOT NULL DEFAULT 'not_downloaded', installed INTEGER NOT NULL DEFAULT 0, is_active INTEGER NOT NULL DEFAULT 0 );"
        "INSERT INTO ffmpeg_versions (row_key, source, os, version, updated_at, download_state) VALUES ('k', 's', 'o', 'v', 1, 'downloading');"
        "CREATE TRIGGER refuse BEFORE UPDATE ON ffmpeg_versions BEGIN SELECT RAISE(ABORT, 'refused'); END;",
        "failed to init ffmpeg_versions: sqlite3_step: refused", "ffmpeg_models", 0 });
    // The old nine-column shape is upgraded first, which the trigger does not hinder. The first
    // INSERT of the seeding then fails, after the sync has run once.
    cases.push_back({ __LINE__,
        "CREATE TABLE ffmpeg_models (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL, slug TEXT NOT NULL, model_type TEXT NOT NULL,"
        " provider TEXT NOT NULL, description TEXT, version TEXT, download_url TEXT, updated_at INTEGER NOT NULL);"
        "CREATE TRIGGER refuse BEFORE INSERT ON ffmpeg_models BEGIN SELECT RAISE(ABORT, 'refused'); END;",
        "failed to init ffmpeg_models: sqlite3_step: refused", "favorite_commands", 1 });
    // Besides the trigger that stops the seeding there is an unfinished history row from the first
    // millisecond of 1970. It would be marked as interrupted if the start went on to the repair,
    // which the check after the loop relies on.
    cases.push_back({ __LINE__,
        std::string(meta)
            + "INSERT INTO meta VALUES ('task_history', 5);"
              "CREATE TABLE task_history (id TEXT PRIMARY KEY, task_type TEXT, status TEXT, input_path TEXT, output_path TEXT,"
              " created_at INTEGER, finished_at INTEGER, error_message TEXT, task_data TEXT, command_line TEXT);"
              "INSERT INTO task_history VALUES ('stale', 'ffmpeg', 'processing', '', NULL, 1, 0, NULL, '{}', NULL);"
              "CREATE TABLE favorite_commands (id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL, command TEXT NOT NULL,"
              " created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
              "CREATE TRIGGER refuse BEFORE INSERT ON favorite_commands BEGIN SELECT RAISE(ABORT, 'refused'); END;",
        "failed to init favorite_commands: sqlite3_step: refused", "", 1 });

    for (auto& row : cases) {
        SCOPED_TRACE(row.line);
        std::filesystem::remove(file());
        if (!row.fixture.empty())
            prepare(row.fixture);
        // The counter belongs to the fixture and runs on through the loop, so without this the
        // last case would be compared with a sum.
        m_sync_calls = 0;
        auto done = start();
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().message, row.message);
        EXPECT_EQ(m_sync_calls, row.sync_calls);
        if (!row.absent_table.empty()) {
            EXPECT_THAT(tables(), ::testing::Not(::testing::Contains(std::string(row.absent_table))));
        }
    }
    // The failed queue rebuild was rolled back; the favourites failure left the repair unrun.
    EXPECT_THAT(rows("SELECT status FROM task_history WHERE id = 'stale'"), ElementsAre("processing"));
}

// Renaming, creating and recording the version belong to one transaction. If the rename fails, the
// queue keeps its name and its rows, and a later start can try again.
TEST_F(StorageInitTest, AFailedQueueRebuildLeavesTheOldTableAsItWas)
{
    prepare(fmt::format("CREATE TABLE media_queue (x); INSERT INTO media_queue VALUES ('kept'); CREATE TABLE media_queue_{} (y);", start_time));
    ASSERT_FALSE(start().has_value());
    EXPECT_THAT(rows("SELECT x FROM media_queue"), ElementsAre("kept"));
    // The meta table exists but has no entry. A version 1 written in spite of the failure would
    // make the next start take the old table for a current one.
    EXPECT_THAT(rows("SELECT count(*) FROM meta"), ElementsAre("0"));
}

TEST_F(StorageInitTest, ADatabaseThatCannotBeOpenedStopsAtTheFirstStep)
{
    // The stream is a temporary, closed at the end of the statement, so the file is there before
    // the start. A path that leads through a regular file cannot be opened or created.
    std::ofstream(m_dir / "ombrix") << "a file where the folder should be";
    auto done = start(DatabaseTarget::file(m_dir / "ombrix" / "ombrix.db"));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message, "failed to init db: sqlite3_open_v2: unable to open database file");
    // The failure comes from opening the file, before the step that would have called the sync.
    EXPECT_EQ(m_sync_calls, 0);
}

TEST_F(StorageInitTest, AFileThatIsNoDatabaseOrACorruptOneIsSetAsideAndALockedOneNeverIs)
{
    // A sound file in the database's place, as a task writing to a mistyped output leaves it.
    constexpr char header[] = "RIFF\x24\x10\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x40\x1f\x00\x00";
    // The header contains zero bytes, so its length is taken from the array, less the closing zero
    // that the compiler adds. Built from the pointer alone, the string would end at the first of
    // them.
    std::string wav(header, sizeof header - 1);
    wav.append(4096, '\x7f');
    auto const write = [&](std::filesystem::path const& path, std::string const& bytes) { tests::write_bytes(path, bytes); };
    // A database whose first page (the schema) is overwritten past its header.
    auto const corrupt = [&] {
        // With a rollback journal the rows are in the main file once the connection is gone, and
        // not in a -wal beside it. Otherwise the bytes overwritten next might not be the ones
        // SQLite reads.
        prepare("PRAGMA journal_mode = DELETE; CREATE TABLE t (x); INSERT INTO t VALUES (1);");
        auto bytes = tests::read_bytes(file());
        // The first 100 bytes are SQLite's file header and stay, so the file still passes for a
        // database. The rest of the first page of 4096 bytes is the root of the schema, and with
        // it destroyed no table can be found.
        std::fill(bytes.begin() + 100, bytes.begin() + 4096, '\xff');
        write(file(), bytes);
    };
    // The time is the start's clock in UTC, and the .db ending is kept.
    auto const aside_name = fmt::format("ombrix-unreadable-{}.db", "20270115T080000Z");
    struct Case {
        int line;
        std::function<void()> make;
        // The file names expected beside the new database afterwards, each kept byte for
        // byte (a corrupt database may have had its header touched by the open).
        std::set<std::string> aside;
        bool byte_for_byte = true;
    };
    for (auto const& row : std::vector<Case> {
             { __LINE__, [&] { write(file(), wav); }, { aside_name } },
             { __LINE__,
                 [&] {
                     write(file(), wav);
                     write(file().string() + "-wal", "stale wal");
                     write(file().string() + "-shm", "stale shm");
                 },
                 // SQLite may read and drop a stale -wal and -shm at its first look; whatever
                 // is left of them moves with the file, and the new database never meets them.
                 { aside_name } },
             { __LINE__, corrupt, { aside_name }, false },
         }) {
        SCOPED_TRACE(row.line);
        // The whole folder goes and not just the database, as the file set aside by the previous
        // case would otherwise have the very name that this one needs.
        std::filesystem::remove_all(m_dir.path());
        std::filesystem::create_directories(m_dir.path());
        row.make();
        // The bytes of the files before the start, by name, to compare with what is found under
        // the new names.
        std::map<std::string, std::string> before;
        for (auto const& entry : std::filesystem::directory_iterator(m_dir.path()))
            before[entry.path().filename().string()] = tests::read_bytes(entry.path());
        std::vector<SetAside> told;
        auto done = start_setting_aside(told);
        ASSERT_TRUE(done.has_value()) << done.error().message;
        // One notice per database, also when a -wal and a -shm lie beside it.
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].from, file());
        EXPECT_EQ(told[0].to, m_dir / aside_name);
        // Kept byte for byte, each beside its database.
        for (auto const& name : row.aside) {
            ASSERT_TRUE(std::filesystem::exists(m_dir / name)) << name;
            // Turns the new name back into the old one: what follows the aside name is the
            // companion's ending, so a name ending in .db-wal would be looked up as ombrix.db-wal,
            // and the aside name itself as ombrix.db.
            auto const original = "ombrix.db" + name.substr(aside_name.size());
            if (row.byte_for_byte) {
                EXPECT_EQ(tests::read_bytes(m_dir / name), before.at(original)) << name;
            }
        }
        // The start did not stop at the rename: the new database went through the steps and has
        // its ten favourites.
        EXPECT_THAT(rows("SELECT count(*) FROM favorite_commands"), ElementsAre("10"));
        EXPECT_NE(tests::read_bytes(file().string() + "-wal"), "stale wal");
    }
}

TEST_F(StorageInitTest, ALockedDatabaseEndsTheStartAndStaysWhereItIs)
{
    // In rollback-journal mode an exclusive transaction shuts out readers as well. In WAL mode
    // readers would still get through, and the start would meet the lock later, if at all.
    prepare("PRAGMA journal_mode = DELETE; CREATE TABLE t (x);");
    auto const bytes = tests::read_bytes(file());
    // Opened with wal = false to keep the journal mode just set.
    auto holder = Connection::open(DatabaseTarget::file(file()), { .busy_timeout = std::chrono::milliseconds(0), .wal = false, .foreign_keys = true }).value();
    ASSERT_TRUE(holder->execute_batch("BEGIN EXCLUSIVE").has_value());
    storage::testing::reset_pool_slot();
    int told = 0;
    PoolOptions pool;
    // Bounds how long the start waits for the holder, which never gives way here.
    pool.connection.busy_timeout = std::chrono::milliseconds(50);
    auto done = framework::Runtime::global().block_on(run_storage_init({
        .target = DatabaseTarget::file(file()),
        .pool = pool,
        .sync_catalogue = {},
        .clock = [] { return start_time; },
        .set_aside = [&](SetAside const&) { ++told; },
    }));
    ASSERT_FALSE(done.has_value());
    // A lock passes and damage does not, so the two have different codes: unavailable leaves the
    // file where it is, damaged is the one that can lead to a set-aside.
    EXPECT_EQ(done.error().code, Code::unavailable);
    EXPECT_THAT(done.error().message, HasSubstr("database is locked"));
    EXPECT_EQ(told, 0);
    (void)holder->execute_batch("ROLLBACK");
    // The holder changed nothing before its rollback, so a different byte would be the start's
    // doing.
    EXPECT_EQ(tests::read_bytes(file()), bytes);
    std::set<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(m_dir.path()))
        names.insert(entry.path().filename().string());
    // A file set aside would be named ombrix-unreadable-..., which does not begin with "ombrix.db"
    // and so fails here.
    EXPECT_THAT(names, ::testing::Each(StartsWith("ombrix.db")));
}

TEST_F(StorageInitTest, AnUnreadableFileIsNotSetAsideWhileAnotherInstanceHoldsIt)
{
    // Another instance keeps writing to the file it has open: moved under it, its rows would
    // go on into the file set aside while its next connection meets the new one. It may have
    // named the file by another path: a link to it, from another folder.
    for (auto const* kind : { "no database", "damaged image" })
      for (bool const through_link : { false, true }) {
        SCOPED_TRACE(fmt::format("{}{}", kind, through_link ? ", through a link" : ""));
        std::filesystem::remove_all(m_dir.path());
        std::filesystem::create_directories(m_dir.path());
        // Through the link the database is called elsewhere/ombrix.db, while the lock lies beside
        // the real file. The start has to follow the link to find it; a lock looked for beside the
        // link would seem free.
        auto const named = through_link ? m_dir / "elsewhere" / "ombrix.db" : file();
        if (through_link) {
            std::filesystem::create_directories(named.parent_path());
            std::filesystem::create_symlink(file(), named);
        }
        if (std::string_view(kind) == "no database") {
            tests::write_bytes(file(), "RIFF" + std::string(4096, '\x7f'));
        } else {
            // The same damage as in the set-aside test: the header stays and the schema page is
            // overwritten, so that the file looks like a database until its tables are read.
            prepare("PRAGMA journal_mode = DELETE; CREATE TABLE t (x); INSERT INTO t VALUES (1);");
            auto bytes = tests::read_bytes(file());
            std::fill(bytes.begin() + 100, bytes.begin() + 4096, '\xff');
            tests::write_bytes(file(), bytes);
        }
        auto const bytes = tests::read_bytes(file());
        // Held as a running instance holds it: shared, for its life.
        platform::Fd other(::open((file().string() + std::string(instance_lock_suffix)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(other);
        ASSERT_EQ(::flock(other.get(), LOCK_SH), 0);
        std::vector<SetAside> told;
        auto done = start_setting_aside(told, named);
        ASSERT_FALSE(done.has_value());
        // The code still says damaged. It is the message that tells the user why the file was not
        // moved.
        EXPECT_EQ(done.error().code, Code::damaged);
        EXPECT_THAT(done.error().message, HasSubstr("another instance"));
        EXPECT_THAT(told, IsEmpty());
        EXPECT_EQ(tests::read_bytes(file()), bytes);
        for (auto const& entry : std::filesystem::directory_iterator(m_dir.path()))
            EXPECT_THAT(entry.path().filename().string(), ::testing::AnyOf(StartsWith("ombrix.db"), "elsewhere"));
        // Once it has gone, the next start keeps the file aside and begins anew.
        other = platform::Fd();
        ASSERT_TRUE(start_setting_aside(told, named).has_value());
        // The list was still empty after the refused start, so this one entry is from the second.
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(tests::read_bytes(told[0].to), bytes);
    }
}

TEST_F(StorageInitTest, AFileThatIsNoRegularOneInTheDatabasesPlaceEndsTheStartAndStays)
{
    // Opened for reading, a pipe waits for a writer that never comes: the start, the naming
    // of its companions and the look at what SQLite says of it must never open it so.
    struct Case {
        std::string_view name;
        std::function<void()> make;
        std::filesystem::file_type type;
    };
    // The checks are the same for both kinds. A start that opened the pipe would not fail them but
    // hang, so a test that does not end points here.
    for (auto const& row : std::vector<Case> {
             { "pipe", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, std::filesystem::file_type::fifo },
             { "folder", [&] { std::filesystem::create_directory(file()); }, std::filesystem::file_type::directory },
         }) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(m_dir.path());
        std::filesystem::create_directories(m_dir.path());
        row.make();
        // Asked before the start, since giving the names must not wait on a pipe either: it finds
        // three also when the thing in the database's place is no file.
        EXPECT_EQ(database_companions(file()).size(), 3u);
        std::vector<SetAside> told;
        auto done = start_setting_aside(told);
        ASSERT_FALSE(done.has_value());
        // The reason after the prefix differs between a pipe and a folder, so only the step is
        // checked.
        EXPECT_THAT(done.error().message, StartsWith("failed to init db: "));
        EXPECT_THAT(told, IsEmpty());
        // symlink_status looks at the directory entry without opening it, which is needed to ask
        // about a pipe. The type shows that neither a rename nor a new database took its place.
        EXPECT_EQ(std::filesystem::symlink_status(file()).type(), row.type);
    }
}

TEST_F(StorageInitTest, ADamagedFileOpenedWithoutCreateStaysWhereItIs)
{
    // Neither open can make the new file a set-aside needs, so neither moves the old one.
    std::string const wav = "RIFF" + std::string(4096, '\x7f');
    for (auto const* mode : { "ro", "rw" }) {
        SCOPED_TRACE(mode);
        std::filesystem::remove_all(m_dir.path());
        std::filesystem::create_directories(m_dir.path());
        tests::write_bytes(file(), wav);
        // SQLite's mode=ro and mode=rw both fail on a missing file; only rwc creates one. Had the
        // old file been moved, the next open would have had nothing to work with.
        auto target = parse_database_url(fmt::format("sqlite://{}?mode={}", file().string(), mode)).value();
        int told = 0;
        storage::testing::reset_pool_slot();
        auto done = framework::Runtime::global().block_on(run_storage_init({
            .target = std::move(target),
            .pool = {},
            .sync_catalogue = {},
            .clock = [] { return start_time; },
            .set_aside = [&](SetAside const&) { ++told; },
        }));
        ASSERT_FALSE(done.has_value());
        // The damage is reported just as it is when the file can be moved, but it ends the start
        // here.
        EXPECT_EQ(done.error().code, Code::damaged);
        EXPECT_EQ(told, 0);
        EXPECT_EQ(tests::read_bytes(file()), wav);
        for (auto const& entry : std::filesystem::directory_iterator(m_dir.path()))
            EXPECT_THAT(entry.path().filename().string(), StartsWith("ombrix.db"));
    }
}

// The log of another database beside ours: SQLite replays it over our file, whose tables
// then are that database's.
TEST_F(StorageInitTest, AStaleLogOfAnotherDatabaseIsSetAsideAsAnUnreadableFile)
{
    struct Case {
        int line;
        // The SQL that fills the other database. Its pages exist only in that database's log,
        // which is then laid beside our file.
        std::string other_schema;
    };
    for (auto const& row : std::vector<Case> {
             // With a row: the start went through and every favourites call failed.
             { __LINE__, "CREATE TABLE favorite_commands (id TEXT PRIMARY KEY, title TEXT); INSERT INTO favorite_commands VALUES ('x', 'theirs');" },
             // Empty: seeding it failed and so did the start.
             { __LINE__, "CREATE TABLE favorite_commands (id TEXT PRIMARY KEY, title TEXT);" },
             // The sync cursor's table, which no step rebuilds.
             { __LINE__, "CREATE TABLE favorite_sync_meta (key TEXT PRIMARY KEY NOT NULL, other TEXT);" },
             // No table of ours at all: the steps would make theirs into ours, and the log,
             // written back at the end, would take our rows with it.
             { __LINE__, "CREATE TABLE notes (x); INSERT INTO notes VALUES ('theirs');" },
         }) {
        SCOPED_TRACE(row.line);
        std::filesystem::remove_all(m_dir.path());
        std::filesystem::create_directories(m_dir.path());
        // Ours, as a clean end leaves it: everything in the file, no log beside it.
        ASSERT_TRUE(start().has_value());
        // Closing the last connection writes the log back into the main file and removes it. The
        // next line makes sure of that, as the bytes taken afterwards must be the whole database.
        close_database();
        ASSERT_FALSE(std::filesystem::exists(file().string() + "-wal"));
        auto const ours = tests::read_bytes(file());
        {
            auto other = Connection::open(DatabaseTarget::file(m_dir / "other.db")).value();
            // Without automatic checkpoints the written pages stay in other.db-wal, so the log
            // holds the complete foreign schema.
            ASSERT_TRUE(other->execute_batch("PRAGMA wal_autocheckpoint = 0;").has_value());
            ASSERT_TRUE(other->execute_batch(row.other_schema).has_value());
            // Copied while the connection is still open, because its closing at the end of the
            // block would write the log back and delete it.
            std::filesystem::copy_file(m_dir / "other.db-wal", file().string() + "-wal");
        }
        std::filesystem::remove(m_dir / "other.db");
        std::vector<SetAside> told;
        auto done = start_setting_aside(told);
        ASSERT_TRUE(done.has_value()) << done.error().message;
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].to, m_dir / "ombrix-unreadable-20270115T080000Z.db");
        // Our file as it was, the other's log beside it.
        EXPECT_EQ(tests::read_bytes(told[0].to), ours);
        auto pool = framework::Runtime::global().block_on(db_pool());
        // Goes through the program's own query on the start's pool. A raw count would pass on a
        // table with foreign columns, while this one needs the columns it names.
        auto listed = list_favorite_commands_page(*pool, 50, 0, false);
        ASSERT_TRUE(listed.has_value()) << listed.error().message;
        EXPECT_EQ(listed->size(), 10u);
    }
}

// An older database of ours whose columns cannot all be added at this start is the user's
// data, not another database's: nothing is set aside. The start ends with the step's reason
// when the step needs the column at once, and goes on when it does not; a later start
// upgrades it with every row.
TEST_F(StorageInitTest, AnUpgradeThatCannotAddItsColumnsNeverSetsTheDatabaseAside)
{
    struct Case {
        int line;
        std::string older;
        std::string_view table;
        // No file grows once the catalogue is synced, as on a disk that has just filled up.
        bool full_disk;
        // The column count after the second start: 16 for the full model table. The favourites
        // table has six, DESCRIPTION among them, and gains four, which makes 10; an 11 would mean
        // a second description.
        std::size_t columns;
    };
    for (auto const& row : std::vector<Case> {
             // The seeding names a column that could not be added: the start ends.
             { __LINE__,
                 "CREATE TABLE ffmpeg_models (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL, slug TEXT NOT NULL, model_type TEXT NOT NULL,"
                 " provider TEXT NOT NULL, description TEXT, version TEXT, download_url TEXT, updated_at INTEGER NOT NULL);"
                 "INSERT INTO ffmpeg_models VALUES ('custom', 'Mine', 'mine', 'ASR', 'me', NULL, NULL, NULL, 5);",
                 "ffmpeg_models", true, 16 },
             // SQLite refuses to add a column whose name the table has in other letters; the
             // one there serves (names are the same to SQLite).
             { __LINE__,
                 "CREATE TABLE favorite_commands (id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL, DESCRIPTION TEXT, command TEXT NOT NULL,"
                 " created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
                 "INSERT INTO favorite_commands VALUES ('custom', 'Mine', NULL, 'ffmpeg -i a b', 1, 2);",
                 "favorite_commands", false, 10 },
         }) {
        SCOPED_TRACE(row.line);
        std::filesystem::remove_all(m_dir.path());
        std::filesystem::create_directories(m_dir.path());
        prepare(row.older);
        auto const wal = std::filesystem::path(file().string() + "-wal");
        rlimit const unlimited { RLIM_INFINITY, RLIM_INFINITY };
        // A write past the file size limit raises SIGXFSZ, which by default ends the process.
        // Ignored, the write fails with an error instead, which SQLite can report.
        auto const previous = std::signal(SIGXFSZ, SIG_IGN);
        std::vector<SetAside> told;
        storage::testing::reset_pool_slot();
        auto done = framework::Runtime::global().block_on(run_storage_init({
            .target = DatabaseTarget::file(file()),
            .pool = {},
            .sync_catalogue = [&]() -> asio::awaitable<void> {
                // The sync is the one point where a test can step in between the ffmpeg_versions
                // and ffmpeg_models steps, so the limit spares the earlier steps and hits the
                // adding of the columns.
                if (row.full_disk) {
                    // The log may keep its present size but not grow, so the next page appended to
                    // it is refused. Only the soft limit is lowered: a process without privileges
                    // could not raise a lowered hard limit again.
                    rlimit const full { static_cast<rlim_t>(std::filesystem::file_size(wal)), RLIM_INFINITY };
                    // An EXPECT, as the fatal assertions return with a plain return statement,
                    // which a coroutine does not allow.
                    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
                }
                co_return;
            },
            .clock = [] { return start_time; },
            .set_aside = [&](SetAside const& aside) { told.push_back(aside); },
        }));
        // The limit holds for the whole process, gtest's own output files included, so it is
        // lifted before anything else is checked or written.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);
        std::signal(SIGXFSZ, previous);
        EXPECT_THAT(told, IsEmpty());
        if (row.full_disk) {
            ASSERT_FALSE(done.has_value());
            // Only the step is compared; which statement fails first, and with what reason, is
            // left to SQLite.
            EXPECT_THAT(done.error().message, StartsWith(fmt::format("failed to init {}: ", row.table)));
        } else {
            EXPECT_TRUE(done.has_value()) << done.error().message;
        }
        // Ends the first start's connections, so that the next one opens the file anew, this time
        // without a limit.
        close_database();
        for (auto const& entry : std::filesystem::directory_iterator(m_dir.path()))
            EXPECT_THAT(entry.path().filename().string(), StartsWith("ombrix.db"));

        // The same file with room to grow: the columns missing before are added now, and the
        // user's row is still there.
        ASSERT_TRUE(start().has_value());
        EXPECT_THAT(rows(fmt::format("SELECT id FROM {} WHERE id = 'custom'", row.table)), ElementsAre("custom"));
        EXPECT_EQ(columns(row.table).size(), row.columns);
    }
}

TEST(InitStorage, AFailedStepIsTheStepsMessage)
{
    // This style runs the test program again for the child instead of going on from a fork, which
    // would copy a process with the runtime's threads missing. Exit code 3 means a failure without
    // a folder in its error, and 4 a success or an error that has one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // DATABASE_URL is read once per process: the child reads it.
    EXPECT_EXIT(
        {
            setenv("DATABASE_URL", "", 1);
            auto done = framework::Runtime::global().block_on(ombrix::init_storage({}));
            if (!done)
                std::fprintf(stderr, "%s\n", done.error().message.c_str());
            std::_Exit(done || done.error().folder ? 4 : 3);
        },
        ::testing::ExitedWithCode(3), "failed to init db: database URL: no database path");
}

TEST(InitStorage, RunsOnAnInMemoryDatabaseNamedByTheUrl)
{
    // Both connections are held at once, so the second cannot be the first handed out again, and
    // it must see the ten favourites seeded at the start. Exit code 5 stands for a failed start, 4
    // for another count and 3 for the expected one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A private database per connection would lose the tables between steps.
    EXPECT_EXIT(
        {
            setenv("DATABASE_URL", "sqlite::memory:", 1);
            // The catalogue sync asks a closed loopback port and falls back at once.
            setenv("OMBRIX_FFMPEG_SOURCES_URL", "http://127.0.0.1:9/", 1);
            auto& runtime = framework::Runtime::global();
            if (!runtime.block_on(ombrix::init_storage({})))
                std::_Exit(5);
            auto pool = runtime.block_on(db_pool());
            auto first = pool->acquire().value();
            auto second = pool->acquire().value();
            auto query = second->query("SELECT count(*) FROM favorite_commands").value();
            auto count = query.fetch_optional([](Row const& row) { return row.int64(0); }).value();
            std::_Exit(count == 10 ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "");
}

TEST(NewFavoriteId, IsDistinctAcrossThreads)
{
    // One list per thread, made before the threads start. Each thread appends to its own, so they
    // need no lock, and the references stay valid because the outer vector does not grow any more.
    std::vector<std::vector<std::string>> made(8);
    std::vector<std::thread> threads;
    for (auto& ids : made)
        threads.emplace_back([&ids] {
            for (int i = 0; i < 500; ++i)
                ids.push_back(new_favorite_id());
        });
    // The lists may be read only after their threads have ended, and a std::thread destroyed
    // without a join would end the program.
    for (auto& thread : threads)
        thread.join();
    std::set<std::string> distinct;
    for (auto const& ids : made)
        distinct.insert(ids.begin(), ids.end());
    // 8 threads times 500 ids. A number handed out twice would make the set smaller than 4000.
    EXPECT_EQ(distinct.size(), 4000u);
    // The form is checked on one id, the first in text order; the count above is what covers the
    // rest.
    EXPECT_THAT(*distinct.begin(), ::testing::MatchesRegex("fav-[0-9]+-[0-9]+"));
}

}
}
