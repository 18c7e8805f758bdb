// The page of the real window refreshes the catalogue from the stand-in server and lists it.

#include "tests/support/stand_in_server.hpp"
#include "tests/support/webdriver.hpp"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using ombrix::e2e::AppOptions;
using ombrix::e2e::AppSession;
using testing::UnorderedElementsAre;

std::vector<std::string> versions_of(json const& list)
{
    std::vector<std::string> out;
    for (auto const& row : list)
        out.push_back(row["source"].get<std::string>() + " " + row["version"].get<std::string>() + " " + row["arch"].get<std::string>());
    return out;
}

TEST(Catalogue, ThePageRefreshesFromTheServerAndListsItsRows)
{
    auto server = ombrix::tests::StandInServer::start();
    AppOptions options;
    // Set before the start, because the program already fetches the catalogue while starting up.
    options.env["OMBRIX_FFMPEG_SOURCES_URL"] = server->url("/api/app/ffmpeg/versions");
    auto app = AppSession::start(std::move(options));

    // Start-up has filled the table from the server's sample already.
    auto const platform = app->execute("return (navigator.platform + ' ' + navigator.userAgent).toLowerCase();").get<std::string>();
    EXPECT_NE(platform.find("linux"), std::string::npos) << platform;
    // The empty arch asks for rows of every architecture; the later query that leaves arch out
    // gets only this machine's.
    auto const at_start = app->run_async(R"JS(
        return await window.__OMBRIX_IPC__.invoke("list_ffmpeg_versions", { query: { os: "linux", arch: "" } });
    )JS");
    EXPECT_EQ(at_start["total"], 3);

    // Replaces the sample with one version under two architecture spellings, amd64 and aarch64,
    // which come back from the table as x86_64 and arm64.
    server->control("catalogue", { { "versions", { { "rows", json::parse(R"([
        { "source": "stand-in", "os": "linux", "version": "9.0", "publishedAt": "2026-06-01", "arch": "amd64",
          "downloadUrl": "http://127.0.0.1/builds/ffmpeg-9.0-amd64.tar.xz" },
        { "source": "stand-in", "os": "linux", "version": "9.0", "publishedAt": "2026-06-01", "arch": "aarch64",
          "downloadUrl": "http://127.0.0.1/builds/ffmpeg-9.0-arm64.tar.xz" }
    ])") } } } });
    // Each call is awaited before the next, so both lists are read after the refresh has finished.
    auto const answers = app->run_async(R"JS(
        const ipc = window.__OMBRIX_IPC__;
        const refreshed = await ipc.invoke("refresh_ffmpeg_versions", {});
        const linux = await ipc.invoke("list_ffmpeg_versions", { query: { os: "linux", limit: 50, offset: 0 } });
        const every = await ipc.invoke("list_ffmpeg_versions", { query: { arch: "" } });
        return { refreshed, linux, every };
    )JS");
    // A refresh replaces the old rows instead of adding to them: two are written and four removed,
    // one more than the three the Linux query counted at the start.
    EXPECT_EQ(answers["refreshed"], json::parse(R"J({"os":"linux","source":"backend","fetched":2,"updated":2,
        "message":"ffmpeg versions synced from backend (removed=4)"})J"));
    // This machine's architecture, matched against the amd64 row too.
    EXPECT_THAT(versions_of(answers["linux"]["list"]), UnorderedElementsAre("stand-in 9.0 x86_64"));
    // One matching row fits well within the limit of 50, so there is no further page.
    EXPECT_EQ(answers["linux"]["hasMore"], false);
    EXPECT_THAT(versions_of(answers["every"]["list"]), UnorderedElementsAre("stand-in 9.0 x86_64", "stand-in 9.0 arm64"));

    // One request comes from start-up and one from the explicit refresh. The three list calls add
    // none, which shows that listing reads the stored table and doesn't ask the server.
    auto const seen = server->requests();
    ASSERT_EQ(seen.size(), 2u) << seen.dump();
    for (auto const& request : seen)
        EXPECT_EQ(request["query"]["os"], "linux");
    app->stop();
}

}
