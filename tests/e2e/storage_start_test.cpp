// The shipped program brings its database up before the page runs.

#include "src/storage/connection.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;
using namespace ombrix;

std::vector<std::string> column_texts(std::filesystem::path const& file, std::string_view sql)
{
    auto connection = storage::Connection::open(storage::DatabaseTarget::file(file, storage::OpenMode::ReadWrite)).value();
    auto statement = connection->query(sql).value();
    return statement.fetch_all([](storage::Row const& row) { return std::string(row.text(0)); }).value();
}

void expect_started_database(std::filesystem::path const& file)
{
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_THAT(column_texts(file, "SELECT name || '=' || version FROM meta ORDER BY name"),
        ElementsAre("media_queue=1", "task_history=5", "updater_guard_events=3"));
    EXPECT_THAT(column_texts(file, "SELECT id FROM ffmpeg_models ORDER BY rowid"),
        ElementsAre("whisper-small-ggml", "whisper-medium-ggml", "rnnoise-std-rnnn"));
    EXPECT_THAT(column_texts(file, "SELECT count(*) FROM favorite_commands"), ElementsAre("10"));
    EXPECT_THAT(column_texts(file, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
        ElementsAre("favorite_commands", "favorite_sync_meta", "ffmpeg_models", "ffmpeg_versions", "media_queue", "meta",
            "task_history", "updater_guard_event"));
}

TEST(StorageStart, TheDatabaseNamedByDatabaseUrlIsReadyWhenThePageRuns)
{
    tests::TempDir const dir { "ombrix-e2e-db" };
    auto const file = dir / "state.db";
    {
        auto app = e2e::AppSession::start({ .binary = e2e::shipped_binary(), .env = { { "DATABASE_URL", "sqlite://" + file.string() } } });
        EXPECT_EQ(app->execute("return typeof window.__OMBRIX_IPC__;"), "object");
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
        app->stop();
    }
    expect_started_database(home / "data" / "ombrix" / "ombrix.db");
}

}
