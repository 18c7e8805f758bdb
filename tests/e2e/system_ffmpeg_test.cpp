// The page of the real window finds Debian's ffmpeg and makes it the active build.

#include "src/storage/connection.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace ombrix;
using nlohmann::json;
using testing::StartsWith;

// Starts the shipped program on a fresh database file, runs six native commands one after another
// from its page and gathers their answers into one JSON object, which is checked once the program
// has stopped. The order matters: the current version is read on both sides of the activation, and
// the refused delete comes after it. The closing query on the database file therefore shows both
// that the activation was stored and that the delete left it alone.
TEST(SystemFfmpeg, ThePageFindsDebiansFfmpegAndActivatesIt)
{
    // The expectations below compare against this exact path, so an ffmpeg elsewhere would not do.
    if (!fs::exists("/usr/bin/ffmpeg"))
        GTEST_SKIP() << "Debian's ffmpeg is not installed";
    ombrix::tests::TempDir const temp { "ombrix-e2e-ffmpeg" };
    fs::path const& dir = temp.path();
    auto const db = dir / "state.db";
    json answers;
    {
        e2e::AppOptions options { .binary = e2e::shipped_binary() };
        options.env["DATABASE_URL"] = "sqlite://" + db.string();
        // With a single folder here, a search along PATH cannot meet another ffmpeg first, such as
        // one in /usr/local/bin.
        options.env["PATH"] = "/usr/bin";
        auto app = e2e::AppSession::start(std::move(options));
        // settle turns a rejection into an { error } value, so the two calls expected to fail do
        // not end the script. The spaces around the activated key are deliberate: the stored key
        // is expected without them.
        answers = app->run_async(R"JS(
            const ipc = window.__OMBRIX_IPC__;
            const settle = (p) => p.then((value) => ({ value }), (error) => ({ error: String(error) }));
            const before = await settle(ipc.invoke("get_current_ffmpeg_version", {}));
            const activated = await settle(ipc.invoke("activate_ffmpeg_version", { rowKey: " __system_ffmpeg__ " }));
            const installed = await settle(ipc.invoke("list_installed_ffmpeg_versions", {}));
            const after = await settle(ipc.invoke("get_current_ffmpeg_version", {}));
            const reset = await settle(ipc.invoke("delete_ffmpeg_version", { rowKey: "__system_ffmpeg__" }));
            const missing = await settle(ipc.invoke("activate_ffmpeg_version", {}));
            return { before, activated, installed, after, reset, missing };
        )JS");
        app->stop();
    }

    // Nothing active yet: the version is unknown, but the probe names what answers.
    auto const& before = answers["before"]["value"];
    EXPECT_EQ(before["version"], "unknown");
    EXPECT_THAT(before["displayVersion"].get<std::string>(), StartsWith("ffmpeg version "));
    EXPECT_EQ(before["executablePath"], "/usr/bin/ffmpeg");

    // Comparing the whole object also rules out an "error" member.
    EXPECT_EQ(answers["activated"], json::parse(R"({"value":null})"));
    auto const& installed = answers["installed"]["value"];
    ASSERT_EQ(installed.size(), 1u) << installed.dump();
    auto const& row = installed[0];
    EXPECT_EQ(row["rowKey"], "__system_ffmpeg__");
    EXPECT_EQ(row["source"], "System");
    EXPECT_EQ(row["os"], "linux");
    EXPECT_EQ(row["localPath"], "/usr/bin/ffmpeg");
    EXPECT_EQ(row["isActive"], true);

    // Active now: the version is the stored token of the line the probe shows.
    auto const& after = answers["after"]["value"];
    auto const line = after["displayVersion"].get<std::string>();
    EXPECT_EQ(line, before["displayVersion"]);
    EXPECT_THAT(line, StartsWith("ffmpeg version " + after["version"].get<std::string>() + " "));
    EXPECT_EQ(after["executablePath"], "/usr/bin/ffmpeg");

    EXPECT_EQ(answers["reset"]["error"], "system ffmpeg cannot be deleted from Ombrix");
    EXPECT_EQ(answers["missing"]["error"],
        "invalid args `rowKey` for command `activate_ffmpeg_version`: command activate_ffmpeg_version missing required key rowKey");

    auto connection = storage::Connection::open(storage::DatabaseTarget::file(db, storage::OpenMode::ReadWrite)).value();
    // Key and flag are joined into one text column, and the single expected element also proves
    // that no other row is active.
    auto statement = connection->query("SELECT row_key || ':' || is_active FROM ffmpeg_versions WHERE is_active = 1").value();
    EXPECT_THAT(statement.fetch_all([](storage::Row const& r) { return std::string(r.text(0)); }).value(),
        testing::ElementsAre("__system_ffmpeg__:1"));
}

}
