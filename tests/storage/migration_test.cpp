// Every older layout a build of ours wrote, upgraded in place by a real start on a real file:
// every row kept, every column there afterwards. Then the same with the upgrading step made
// to fail by the kernel or by another connection (a full disk, a write lock held, a file that
// cannot be written): the start ends with the reason, nothing is set aside, nothing is lost,
// and the next start finishes the upgrade.

#include "src/storage/db.hpp"
#include "src/storage/init.hpp"
#include "src/storage/migrations.hpp"
#include "tests/support/files.hpp"
#include "tests/support/ordinary_user.hpp"
#include "tests/support/temp_dir.hpp"

#include <csignal>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace ombrix::storage {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::int64_t start_time = 1'800'000'000'000;

// The tables as the first build made them; the catalogue without url_origin. Each with rows
// that no repair of the start touches.
constexpr std::string_view first_build = R"(
CREATE TABLE "meta" ( "name" text NOT NULL PRIMARY KEY, "version" integer NOT NULL DEFAULT 0 );
INSERT INTO meta VALUES ('media_queue', 1), ('task_history', 5), ('updater_guard_events', 3);
CREATE TABLE "media_queue" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "task_data" text NOT NULL, "created_at" integer NOT NULL );
INSERT INTO media_queue (task_data, created_at) VALUES ('{"taskId":"q1"}', 11), ('{"taskId":"q2"}', 12);
CREATE TABLE "task_history" ( "id" text NOT NULL PRIMARY KEY, "task_type" text NOT NULL, "status" text NOT NULL, "input_path" text NOT NULL, "output_path" text, "created_at" integer NOT NULL, "finished_at" integer NOT NULL, "error_message" text, "task_data" text NOT NULL, "command_line" text );
INSERT INTO task_history VALUES ('h1', 'ffmpeg', 'success', '/in/a.mp4', '/out/a.mkv', 1, 2, NULL, '{}', 'ffmpeg -i a.mp4 a.mkv'),
  ('h2', 'ffmpeg', 'error', '/in/b.mp4', NULL, 3, 4, 'boom', '{}', NULL);
CREATE TABLE "updater_guard_event" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "success" integer NOT NULL, "reason" text, "created_at" integer NOT NULL );
INSERT INTO updater_guard_event (success, reason, created_at) VALUES (0, 'offline', 5), (1, NULL, 6);
CREATE TABLE ffmpeg_versions ( row_key TEXT PRIMARY KEY NOT NULL, source TEXT NOT NULL, os TEXT NOT NULL, version TEXT NOT NULL, published_at TEXT, download_url TEXT, arch TEXT, local_path TEXT, updated_at INTEGER NOT NULL, download_state TEXT NOT NULL DEFAULT 'not_downloaded', installed INTEGER NOT NULL DEFAULT 0, is_active INTEGER NOT NULL DEFAULT 0 );
INSERT INTO ffmpeg_versions VALUES ('linux-7.0', 'gyan', 'linux', '7.0', '2024-04-05', 'https://example.com/7.0.tar.xz', 'x86_64', '/data/7.0/ffmpeg', 7, 'downloaded', 1, 1),
  ('linux-6.1', 'gyan', 'linux', '6.1', NULL, 'https://example.com/6.1.tar.xz', 'x86_64', NULL, 8, 'not_downloaded', 0, 0);
CREATE TABLE ffmpeg_models ( id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL, slug TEXT NOT NULL, model_type TEXT NOT NULL, provider TEXT NOT NULL, description TEXT, version TEXT, download_url TEXT, homepage_url TEXT, file_name TEXT, file_size INTEGER, local_path TEXT, command_hint TEXT, updated_at INTEGER NOT NULL, download_state TEXT NOT NULL DEFAULT 'not_downloaded', installed INTEGER NOT NULL DEFAULT 0 );
INSERT INTO ffmpeg_models VALUES ('mine', 'Mine', 'mine', 'ASR', 'me', 'd', 'v1', 'https://example.com/m.bin', 'https://example.com', 'm.bin', 42, '/data/m.bin', 'hint', 9, 'downloaded', 1);
CREATE TABLE favorite_commands ( id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL, description TEXT, command TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, deleted_at INTEGER, sync_state TEXT NOT NULL DEFAULT 'synced', server_version INTEGER, updated_by_device_id TEXT );
INSERT INTO favorite_commands VALUES ('f1', 'Mine', 'd', 'ffmpeg -i a b', 1, 2, NULL, 'pending_upsert', 3, 'dev'),
  ('f2', 'Gone', NULL, 'ffmpeg -i c d', 1, 2, 5, 'synced', NULL, NULL);
CREATE TABLE favorite_sync_meta ( key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL );
INSERT INTO favorite_sync_meta VALUES ('cursor', '17');
)";

// The catalogue as every build since it learnt where a URL came from makes it.
constexpr std::string_view with_url_origin = "ALTER TABLE ffmpeg_versions ADD COLUMN url_origin TEXT; UPDATE ffmpeg_versions SET url_origin = 'remote';";

struct Layout {
    std::string name;
    std::string script;
    // The step that has to change it, or none.
    std::string_view step;
};

// The layouts of the history, then one for each registered column: the table as it was
// before that column came, with the ones added after it gone too.
std::vector<Layout> layouts()
{
    std::vector<Layout> all {
        { "first build", std::string(first_build), "ffmpeg_versions" },
        { "with url_origin", fmt::format("{}{}", first_build, with_url_origin), "" },
    };
    for (std::size_t i = 0; i < added_columns.size(); ++i) {
        std::string script = fmt::format("{}{}", first_build, with_url_origin);
        for (std::size_t later = i; later < added_columns.size(); ++later)
            if (added_columns[later].table == added_columns[i].table)
                script += fmt::format("ALTER TABLE {} DROP COLUMN {};", added_columns[later].table, added_columns[later].column);
        all.push_back({ fmt::format("{} before {}", added_columns[i].table, added_columns[i].column), std::move(script),
            added_columns[i].table });
    }
    return all;
}

enum class Fault { none, full_disk, busy, read_only };

class MigrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        storage::testing::reset_pool_slot();
        // As root the folder is a small file system of its own, so that it can fill up; an
        // ordinary user meets a file size limit instead.
        if (::geteuid() == 0) {
            ASSERT_EQ(::mount("tmpfs", m_dir.path().c_str(), "tmpfs", 0, "size=4m,mode=0700"), 0) << std::strerror(errno);
            m_mounted = true;
        }
    }
    void TearDown() override
    {
        storage::testing::reset_pool_slot();
        if (m_mounted)
            ::umount2(m_dir.path().c_str(), MNT_DETACH);
    }

    std::filesystem::path file() const { return m_dir / "ombrix.db"; }

    void prepare(std::string const& script)
    {
        for (auto const& entry : std::filesystem::directory_iterator(m_dir.path()))
            std::filesystem::remove_all(entry.path());
        auto connection = Connection::open(DatabaseTarget::file(file())).value();
        auto done = connection->execute_batch(script);
        ASSERT_TRUE(done.has_value()) << done.error().message;
    }

    // Every row of every table, as "table: column=value, ..." keyed by table and row id, so
    // that a row is compared on the columns it had.
    std::map<std::string, std::map<std::string, std::string>> snapshot()
    {
        std::map<std::string, std::map<std::string, std::string>> all;
        auto connection = Connection::open(DatabaseTarget::file(file()), { .busy_timeout = std::chrono::milliseconds(3000), .wal = false, .foreign_keys = true }).value();
        std::vector<std::string> tables;
        {
            auto query = connection->query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'").value();
            tables = query.fetch_all([](Row const& row) { return std::string(row.text(0)); }).value();
        }
        for (auto const& table : tables) {
            auto query = connection->query(fmt::format(R"(SELECT rowid, * FROM "{}")", table)).value();
            auto rows = query.fetch_all([](Row const& row) {
                std::vector<std::string> cells;
                for (int i = 1; i < row.column_count(); ++i)
                    cells.push_back(row.type(i) == ColumnType::Null  ? std::string("NULL")
                            : row.type(i) == ColumnType::Integer ? std::to_string(row.int64(i))
                                                                 : std::string(row.text(i)));
                return std::pair(std::to_string(row.int64(0)), fmt::format("{}", fmt::join(cells, "|")));
            }).value();
            for (auto& [id, cells] : rows)
                all[table][id] = cells;
        }
        return all;
    }

    std::map<std::string, std::vector<std::string>> columns_of_tables()
    {
        std::map<std::string, std::vector<std::string>> all;
        auto connection = Connection::open(DatabaseTarget::file(file())).value();
        auto query = connection->query("SELECT m.name, p.name FROM sqlite_master m, pragma_table_info(m.name) p "
                                       "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' ORDER BY m.name, p.name").value();
        auto const pairs = query.fetch_all([](Row const& row) { return std::pair(std::string(row.text(0)), std::string(row.text(1))); }).value();
        for (auto const& [table, column] : pairs)
            all[table].push_back(column);
        return all;
    }

    std::vector<std::string> names_in_folder()
    {
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(m_dir.path()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // A start whose step `at` begins under fault; the fault ends with the start.
    Result<void> start(Fault fault = Fault::none, std::string_view at = {})
    {
        storage::testing::reset_pool_slot();
        std::unique_ptr<Connection> holder;
        auto const previous = std::signal(SIGXFSZ, SIG_IGN);
        std::optional<std::filesystem::path> filler;
        auto const begin = [&](std::string_view step) {
            if (step != at)
                return;
            if (fault == Fault::busy) {
                holder = Connection::open(DatabaseTarget::file(file())).value();
                EXPECT_TRUE(holder->execute_batch("BEGIN IMMEDIATE").has_value());
            } else if (fault == Fault::full_disk && m_mounted) {
                filler = m_dir / "filler";
                std::string const block(4096, 'x');
                FILE* out = std::fopen(filler->c_str(), "w");
                while (out && std::fwrite(block.data(), 1, block.size(), out) == block.size() && std::fflush(out) == 0) { }
                while (out && std::fputc('x', out) != EOF && std::fflush(out) == 0) { }
                if (out)
                    std::fclose(out);
            } else if (fault == Fault::full_disk) {
                // The log may not grow, as on a disk that has just filled up; the database
                // file itself is written only at a checkpoint.
                rlimit const full { static_cast<rlim_t>(std::filesystem::file_size(file().string() + "-wal")), RLIM_INFINITY };
                EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
            }
        };
        auto const path = fault == Fault::read_only ? make_read_only(true) : file();
        PoolOptions pool;
        pool.connection.busy_timeout = std::chrono::milliseconds(100);
        auto done = framework::Runtime::global().block_on(run_storage_init({
            .target = DatabaseTarget::file(path),
            .pool = pool,
            .sync_catalogue = {},
            .clock = [] { return start_time; },
            .set_aside = [&](SetAside const& aside) { m_told.push_back(aside); },
            .step_starts = begin,
        }));
        close_database();
        rlimit const unlimited { RLIM_INFINITY, RLIM_INFINITY };
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);
        std::signal(SIGXFSZ, previous);
        holder.reset();
        if (filler)
            std::filesystem::remove(*filler);
        if (fault == Fault::read_only)
            make_read_only(false);
        return done;
    }

    // Where the database is read-only: the same folder through a read-only view of it (the
    // kernel refuses every write there, root's too), or the file itself made 0400.
    std::filesystem::path make_read_only(bool on)
    {
        if (::geteuid() == 0) {
            if (on) {
                EXPECT_EQ(::mount(m_dir.path().c_str(), m_view.path().c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
                EXPECT_EQ(::mount(nullptr, m_view.path().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
            } else {
                EXPECT_EQ(::umount2(m_view.path().c_str(), MNT_DETACH), 0) << std::strerror(errno);
            }
            return m_view / "ombrix.db";
        }
        // SQLite makes the companions with the file's mode: the user mends the set.
        std::filesystem::permissions(file(), on ? std::filesystem::perms(0400) : std::filesystem::perms(0600));
        for (auto const& companion : database_companions(file()))
            if (!on && std::filesystem::exists(companion))
                std::filesystem::permissions(companion, std::filesystem::perms(0600));
        return file();
    }

    tests::TempDir m_dir;
    tests::TempDir m_view;
    bool m_mounted { false };
    std::vector<SetAside> m_told;
};

// Each row of before is in after with the same values for the columns it had.
void expect_rows_kept(std::map<std::string, std::map<std::string, std::string>> const& before,
    std::map<std::string, std::map<std::string, std::string>> const& after)
{
    for (auto const& [table, rows] : before)
        for (auto const& [id, cells] : rows) {
            ASSERT_TRUE(after.contains(table) && after.at(table).contains(id)) << table << " row " << id;
            auto const& now = after.at(table).at(id);
            EXPECT_TRUE(now == cells || now.starts_with(cells + "|")) << table << " row " << id << ": " << cells << " became " << now;
        }
}

TEST_F(MigrationTest, EveryOlderLayoutIsUpgradedInPlaceWithEveryRow)
{
    tests::also_as_ordinary_user();
    prepare("");
    ASSERT_TRUE(start().has_value());
    auto const current = columns_of_tables();
    for (auto const& layout : layouts()) {
        SCOPED_TRACE(layout.name);
        prepare(layout.script);
        auto const before = snapshot();
        auto done = start();
        ASSERT_TRUE(done.has_value()) << done.error().message;
        expect_rows_kept(before, snapshot());
        EXPECT_EQ(columns_of_tables(), current);
        EXPECT_THAT(m_told, IsEmpty());
        for (auto const& name : names_in_folder())
            EXPECT_THAT(name, StartsWith("ombrix.db"));
    }
}

TEST_F(MigrationTest, AnUpgradeThatFailsSaysWhyKeepsEveryRowAndSetsNothingAside)
{
    tests::also_as_ordinary_user();
    prepare("");
    ASSERT_TRUE(start().has_value());
    auto const current = columns_of_tables();
    struct Case {
        Fault fault;
        std::string_view name;
        // SQLite's words for it, one of them.
        std::vector<std::string_view> reasons;
    };
    for (auto const& kind : std::vector<Case> {
             { Fault::full_disk, "full disk", { "database or disk is full", "disk I/O error" } },
             { Fault::busy, "busy", { "database is locked" } },
             { Fault::read_only, "read-only", { "readonly database", "unable to open database file" } },
         }) {
        for (auto const& layout : layouts()) {
            SCOPED_TRACE(fmt::format("{}, {}", kind.name, layout.name));
            prepare(layout.script);
            auto const before = snapshot();
            auto const bytes = tests::read_bytes(file());
            auto done = start(kind.fault, layout.step);
            if (!layout.step.empty() || kind.fault == Fault::read_only) {
                ASSERT_FALSE(done.has_value());
                EXPECT_THAT(done.error().message, StartsWith("failed to init "));
                if (kind.fault != Fault::read_only) {
                    EXPECT_THAT(done.error().message, StartsWith(fmt::format("failed to init {}: ", layout.step)));
                }
                EXPECT_TRUE(std::ranges::any_of(kind.reasons, [&](auto reason) { return done.error().message.find(reason) != std::string::npos; }))
                    << done.error().message;
            }
            if (kind.fault == Fault::read_only) {
                EXPECT_EQ(tests::read_bytes(file()), bytes);
            }
            EXPECT_THAT(m_told, IsEmpty());
            for (auto const& name : names_in_folder())
                EXPECT_THAT(name, StartsWith("ombrix.db"));
            expect_rows_kept(before, snapshot());

            auto again = start();
            ASSERT_TRUE(again.has_value()) << again.error().message;
            expect_rows_kept(before, snapshot());
            EXPECT_EQ(columns_of_tables(), current);
        }
    }
}


// A start in a process of its own, on the file the parent names: it waits until the parent
// closes the pipe at descriptor 3 (so that several begin together), and dies by SIGKILL as
// the step the parent names begins. Run only when the parent starts it.
TEST(MigrationProcess, DISABLED_Start)
{
    char const* file = std::getenv("OMBRIX_MIGRATION_FILE");
    if (!file)
        GTEST_SKIP();
    char byte;
    while (::read(3, &byte, 1) > 0) { }
    std::string const kill_at = std::getenv("OMBRIX_MIGRATION_KILL_AT") ? std::getenv("OMBRIX_MIGRATION_KILL_AT") : "";
    auto done = framework::Runtime::global().block_on(run_storage_init({
        .target = DatabaseTarget::file(file),
        .pool = {},
        .sync_catalogue = {},
        .clock = [] { return start_time; },
        .set_aside = [](SetAside const&) { std::_Exit(2); },
        .step_starts = [&](std::string_view step) {
            if (step == kill_at)
                ::raise(SIGKILL);
        },
    }));
    if (!done)
        std::fprintf(stderr, "%s\n", done.error().message.c_str());
    close_database();
    std::_Exit(done ? 0 : 1);
}

// Starts, in processes of their own, that begin together on file; each one's wait status.
std::vector<int> starts_in_processes(std::filesystem::path const& file, std::size_t count, std::string_view kill_at = {})
{
    int go[2];
    EXPECT_EQ(::pipe(go), 0);
    std::vector<std::string> env_strings { fmt::format("OMBRIX_MIGRATION_FILE={}", file.string()),
        fmt::format("OMBRIX_MIGRATION_KILL_AT={}", kill_at) };
    for (char** entry = environ; *entry; ++entry)
        if (!std::string_view(*entry).starts_with("OMBRIX_MIGRATION_") && !std::string_view(*entry).starts_with("GTEST_"))
            env_strings.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& entry : env_strings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=MigrationProcess.DISABLED_Start";
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::vector<char*> argv { self.data(), filter.data(), disabled.data(), nullptr };
    std::vector<pid_t> children;
    for (std::size_t i = 0; i < count; ++i) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, go[0], 3);
        posix_spawn_file_actions_addclose(&actions, go[1]);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        EXPECT_EQ(::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    std::vector<int> statuses;
    for (pid_t const pid : children) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        statuses.push_back(status);
    }
    return statuses;
}

TEST_F(MigrationTest, AStartKilledBetweenTwoStepsIsFinishedByTheNext)
{
    prepare("");
    ASSERT_TRUE(start().has_value());
    auto const current = columns_of_tables();
    for (auto const& layout : layouts()) {
        for (auto const* step : { "media_queue", "task_history", "updater_guard", "ffmpeg_versions", "ffmpeg_models", "favorite_commands" }) {
            SCOPED_TRACE(fmt::format("{}, killed as {} begins", layout.name, step));
            prepare(layout.script);
            auto const before = snapshot();
            auto const killed = starts_in_processes(file(), 1, step);
            ASSERT_TRUE(WIFSIGNALED(killed[0]) && WTERMSIG(killed[0]) == SIGKILL) << killed[0];
            auto done = start();
            ASSERT_TRUE(done.has_value()) << done.error().message;
            expect_rows_kept(before, snapshot());
            EXPECT_EQ(columns_of_tables(), current);
            EXPECT_THAT(m_told, IsEmpty());
        }
    }
}

TEST_F(MigrationTest, StartsBegunTogetherOnOneOlderFileEachFinish)
{
    prepare("");
    ASSERT_TRUE(start().has_value());
    auto const current = columns_of_tables();
    // The race is between reading a table's columns and adding one: a sweep of rounds, each
    // with every layout; a start that loses it must find the column there, not fail.
    for (int round = 0; round < 5; ++round)
        for (auto const& layout : layouts()) {
            SCOPED_TRACE(fmt::format("{}, round {}", layout.name, round));
            prepare(layout.script);
            auto const before = snapshot();
            for (int const status : starts_in_processes(file(), 3))
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            expect_rows_kept(before, snapshot());
            EXPECT_EQ(columns_of_tables(), current);
            for (auto const& name : names_in_folder())
                EXPECT_THAT(name, StartsWith("ombrix.db"));
        }
}
}
}
