// The version manager in the real window against the stand-in catalogue: it lists the rows,
// downloads a real build archive served at a slow pace while its bar moves, activates the
// build, and the workbench's runtime badge then names it. One build per language and theme,
// each with its screenshots.

#include "tests/support/archive_fixtures.hpp"
#include "tests/support/look.hpp"
#include "tests/support/shell_page.hpp"
#include "tests/support/stand_in_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ombrix::e2e::AppSession;
using ombrix::e2e::page_waits_for;
using testing::AllOf;
using testing::AnyOf;
using testing::Each;
using testing::EndsWith;
using testing::Eq;
using testing::Ge;
using testing::HasSubstr;
using testing::Le;
using testing::Matcher;
using testing::Not;
using testing::StartsWith;
using testing::UnorderedElementsAre;
using testing::UnorderedElementsAreArray;

using ombrix::e2e::looks;

// One build per look, downloaded and activated while the page shows that look.
struct Build {
    ombrix::e2e::Look look;
    char const* version;
};
constexpr Build builds[] = { { looks[0], "9.1" }, { looks[1], "9.2" }, { looks[2], "9.3" }, { looks[3], "9.4" } };

std::string archive_name(std::string_view version)
{
    return fmt::format("ffmpeg-{}-linux64.tar.xz", version);
}

// A build whose ffmpeg is a script naming its version, padded with bytes xz cannot shrink
// so that the paced download takes a few dozen reads.
void write_build(fs::path const& path, std::string const& version)
{
    std::string padding(256 * 1024, '\0');
    std::mt19937 random(42);
    for (auto& byte : padding)
        byte = static_cast<char>(random());
    std::string const folder = "ffmpeg-" + version + "/";
    ombrix::tests::write_archive(path, "pax", "xz",
        { { .name = folder, .kind = ombrix::tests::ArchiveEntry::folder, .mode = 0755 },
            // A program of this machine, as an installed build must be; it answers with the
            // version beside it.
            { .name = folder + "bin/ffmpeg", .data = ombrix::tests::read_bytes(OMBRIX_STAND_IN_FFMPEG), .mode = 0755 },
            { .name = folder + "bin/version", .data = version },
            { .name = folder + "doc/padding.bin", .data = padding } });
}

json catalogue_rows(ombrix::tests::StandInServer const& server)
{
    json rows = json::array();
    for (auto const& build : builds)
        rows.push_back({ { "source", "stand-in" }, { "os", "linux" }, { "version", build.version },
            { "publishedAt", "2026-06-01" }, { "arch", "x86_64" },
            { "downloadUrl", server.url("/builds/" + archive_name(build.version)) } });
    return rows;
}

std::string const badge = "document.querySelector('[data-slot=\"runtime-badge\"]')";

std::string installed_row(std::string const& key)
{
    return "document.querySelector('[data-slot=\"installed-version\"][data-row-key=' + JSON.stringify("
        + json(key).dump() + ") + ']')";
}

TEST(VersionManager, DownloadsABuildWithAMovingBarActivatesItAndTheBadgeFollows)
{
    if (std::system("command -v ffmpeg >/dev/null") != 0)
        GTEST_SKIP() << "Debian's ffmpeg is not installed (without it the workbench downloads a build itself)";
    ombrix::tests::TempDir const temp { "ombrix-e2e-versions" };
    fs::path const& work = temp.path();

    auto server = ombrix::tests::StandInServer::start();
    json files = json::object();
    for (auto const& build : builds) {
        auto const path = work / archive_name(build.version);
        write_build(path, build.version);
        files[archive_name(build.version)] = path.string();
    }
    server->control("packages", { { "files", files }, { "pace", { { "bytes", 8192 }, { "every_ms", 100 } } } });
    server->control("catalogue", { { "versions", { { "rows", catalogue_rows(*server) } } } });

    ombrix::e2e::AppOptions options;
    options.env["OMBRIX_FFMPEG_SOURCES_URL"] = server->url("/api/app/ffmpeg/versions");
    auto app = AppSession::start(std::move(options));
    // Debian's FFmpeg, until the first build is activated.
    ASSERT_TRUE(page_waits_for(*app, badge + "?.dataset.stage === 'ready' && !" + badge + ".getAttribute('aria-label').startsWith('9.')", 120))
        << "the workbench never became ready";

    for (auto const& [look, version] : builds) {
        std::string const name = look.name();
        SCOPED_TRACE(name);
        bool const zh = std::string(look.language) == "zh";

        ASSERT_TRUE(ombrix::e2e::show_in(*app, look, "/ffmpeg/version-manager"));
        std::string const listing = "[...document.querySelectorAll('[data-slot=\"remote-version\"]')]"
                                    ".map((row) => [...row.cells].slice(0, 4).map((c) => c.textContent).join(' '))";
        // The machine's own FFmpeg and the catalogue (the rows changed last come first); the
        // builds of the earlier looks show as downloaded.
        json rows = json::array();
        for (auto const* listed_version : { "9.4", "9.3", "9.2", "9.1" }) {
            bool const done = std::string(listed_version) < version;
            rows.push_back(fmt::format("stand-in {} {} x64", listed_version,
                done ? (zh ? "已下载" : "Downloaded") : (zh ? "未下载" : "Not downloaded")));
        }
        auto const listed = ombrix::e2e::page_snapshot_when(*app, listing,
            "document.querySelector('[data-page=\"version-manager\"]') && " + look.themed()
                + " && seen.length === 5 && seen.some((row) => row.startsWith('System '))"
                " && " + rows.dump() + ".every((row) => seen.includes(row))");
        ASSERT_TRUE(listed) << listed.value;
        auto const key = app->execute("return [...document.querySelectorAll('[data-slot=\"remote-version\"]')]"
                                      ".find((row) => row.cells[1].textContent === arguments[0]).dataset.rowKey;",
                                json::array({ version }))
                             .get<std::string>();
        app->execute("document.querySelector('[data-slot=\"remote-versions\"]').scrollIntoView({ block: 'end' }); return null;");
        app->screenshot("version-manager-rows-" + name);

        // Every value the bar's own element takes, from the click until it leaves the page.
        app->execute("const key = arguments[0];"
                     "window.__barValues = [];"
                     "const record = () => {"
                     "  const bar = document.querySelector('[data-slot=\"installed-version\"][data-row-key=' + JSON.stringify(key)"
                     "    + '] [data-slot=\"progress\"]');"
                     "  const value = bar && Number(bar.getAttribute('aria-valuenow'));"
                     "  if (bar && window.__barValues.at(-1) !== value) window.__barValues.push(value);"
                     "};"
                     "new MutationObserver(record).observe(document.body,"
                     "  { subtree: true, childList: true, attributes: true, characterData: true });"
                     "document.querySelector('[data-slot=\"remote-version\"][data-row-key=' + JSON.stringify(key)"
                     "  + '] [data-slot=\"download-version\"]').click();"
                     "return null;",
            json::array({ key }));
        ASSERT_TRUE(page_waits_for(*app, "new Set(window.__barValues.filter((v) => v > 0 && v < 100)).size >= 2"))
            << app->execute("return window.__barValues;").dump();
        app->execute("document.querySelector('[data-slot=\"download-progress\"]').scrollIntoView({ block: 'center' }); return null;");
        app->screenshot("version-manager-downloading-" + name);

        // Done: the row is installed, no longer downloading, and may be activated.
        auto const row = installed_row(key);
        ASSERT_TRUE(page_waits_for(*app, row + " && !" + row + ".querySelector('[data-slot=\"download-progress\"]')"
                                         " && " + row + ".querySelector('[data-slot=\"activate-version\"]')?.disabled === false"
                                         " && " + row + ".querySelector('[data-slot=\"status-badge\"]')?.dataset.tone === 'darkGrey'"));
        auto const values = app->execute("return window.__barValues;").get<std::vector<double>>();
        std::vector<double> moving;
        for (auto const value : values)
            if (value > 0 && value < 100)
                moving.push_back(value);
        EXPECT_GE(std::set<double>(moving.begin(), moving.end()).size(), 2u) << json(values).dump();
        EXPECT_TRUE(std::ranges::is_sorted(values)) << "the bar went back: " << json(values).dump();
        EXPECT_THAT(values, Each(AllOf(Ge(0), Le(100))));

        app->execute(row + ".querySelector('[data-slot=\"activate-version\"]').click(); return null;");
        // Active, the only one, and its toast faded in fully before the screenshot.
        auto const active = ombrix::e2e::page_snapshot_when(*app,
            "(() => { const toast = document.querySelector('[data-sonner-toast][data-type=\"success\"]'); return {"
            " tone: " + row + ".querySelector('[data-slot=\"status-badge\"]').dataset.tone,"
            " button: " + row + ".querySelector('[data-slot=\"activate-version\"]').textContent,"
            " pressable: !" + row + ".querySelector('[data-slot=\"activate-version\"]').disabled,"
            " toast: toast?.textContent ?? null,"
            " toastOpacity: toast ? getComputedStyle(toast).opacity : null,"
            " green: document.querySelectorAll('[data-slot=\"installed-version\"] [data-slot=\"status-badge\"][data-tone=\"green\"]').length,"
            " }; })()",
            ombrix::e2e::seen_has({ { "tone", "green" }, { "button", zh ? "使用中" : "In use" }, { "pressable", false },
                { "toast", zh ? "FFmpeg 已切换到所选版本" : "FFmpeg switched to selected version" }, { "toastOpacity", "1" },
                { "green", 1 } }));
        ASSERT_TRUE(active) << active.value;
        app->execute("document.querySelector('[data-page=\"version-manager\"]').scrollTo(0, 0); return null;");
        app->screenshot("version-manager-active-" + name);

        // The workbench names the build just activated, which the native side found and ran.
        ASSERT_TRUE(ombrix::e2e::show_in(*app, look, "/"));
        auto const named = ombrix::e2e::page_snapshot_when(*app,
            "({ stage: " + badge + "?.dataset.stage, label: " + badge + "?.getAttribute('aria-label'), text: " + badge + "?.textContent })",
            ombrix::e2e::seen_has({ { "stage", "ready" }, { "label", version }, { "text", version } }));
        ASSERT_TRUE(named) << named.value;
        auto const current = app->run_async("return await window.__OMBRIX_IPC__.invoke('get_current_ffmpeg_version', {});");
        EXPECT_EQ(current["version"], version);
        EXPECT_THAT(current["displayVersion"].get<std::string>(), HasSubstr("ffmpeg version " + std::string(version) + "-stand-in"));
        EXPECT_THAT(current["executablePath"].get<std::string>(), AllOf(HasSubstr("/extracted/"), EndsWith("/bin/ffmpeg")));
        ASSERT_TRUE(ombrix::e2e::shell_settles(*app));
        app->screenshot("workbench-badge-" + name);
    }

    // One request for each build: nothing downloaded a build twice or on its own.
    std::vector<std::string> fetched;
    for (auto const& request : server->requests())
        if (request["path"].get<std::string>().starts_with("/builds/"))
            fetched.push_back(request["path"]);
    EXPECT_THAT(fetched, UnorderedElementsAre("/builds/" + archive_name("9.1"), "/builds/" + archive_name("9.2"),
                             "/builds/" + archive_name("9.3"), "/builds/" + archive_name("9.4")));

    // Downloaded again from the keyboard: once confirmed, the row's button becomes Cancel, and the
    // focus goes to what took the opener's place, never to the page's body.
    ASSERT_TRUE(ombrix::e2e::show_in(*app, builds[0].look, "/ffmpeg/version-manager"));
    std::string const again = "document.querySelector('[data-slot=\"remote-version\"] [data-slot=\"download-version\"]')";
    ASSERT_TRUE(page_waits_for(*app, again));
    app->execute(again + ".focus(); return null;");
    app->press_keys("\uE007");
    ASSERT_TRUE(page_waits_for(*app, "document.activeElement?.closest('[data-slot=\"overwrite-dialog\"]')"));
    app->execute("document.querySelector('[data-slot=\"overwrite-confirm\"]').focus(); return null;");
    app->press_keys("\uE007");
    auto const focused = ombrix::e2e::page_snapshot_when(*app,
        "({ dialog: !!document.querySelector('[data-slot=\"overwrite-dialog\"]'), onBody: document.activeElement === document.body,"
        " focused: document.activeElement?.dataset?.slot ?? document.activeElement?.tagName ?? null })",
        "!seen.dialog && !seen.onBody && seen.focused !== null");
    ASSERT_TRUE(focused) << focused.value.dump();
    // On a busy machine the row's Cancel may come later than the dialog's hand-over, whose
    // fallback is then the page's heading: never the body.
    EXPECT_THAT(focused.value["focused"].get<std::string>(), AnyOf(Eq("cancel-download"), Eq("H1")));
    EXPECT_TRUE(page_waits_for(*app, "!document.querySelector('[data-slot=\"cancel-download\"]')"));
    app->stop();
}

// What a run shows once it has ended: the badge's label, the status and the log's text.
std::string const run_seen = "({ label: " + badge + "?.getAttribute('aria-label'),"
    " kind: document.querySelector('[data-slot=\"status-line\"]')?.dataset.kind,"
    " log: document.querySelector('[data-slot=\"log-viewer\"]')?.innerText ?? '' })";

// The active build changed while the program runs: by the version manager, then by the native
// command alone (the page not told), then its file no longer answering the version query. Each
// time the badge, the version query and what Run starts name the same build.
TEST(VersionManager, TheBadgeTheVersionAndRunFollowTheActiveBuildWhileTheProgramRuns)
{
    if (std::system("command -v ffmpeg >/dev/null") != 0)
        GTEST_SKIP() << "Debian's ffmpeg is not installed (the version query falls back to it)";
    ombrix::tests::TempDir const temp { "ombrix-e2e-active" };
    auto server = ombrix::tests::StandInServer::start();
    json files = json::object();
    json rows = json::array();
    for (auto const* version : { "8.1", "8.2" }) {
        auto const path = temp.path() / archive_name(version);
        write_build(path, version);
        files[archive_name(version)] = path.string();
        rows.push_back({ { "source", "stand-in" }, { "os", "linux" }, { "version", version }, { "publishedAt", "2026-06-01" },
            { "arch", "x86_64" }, { "downloadUrl", server->url("/builds/" + archive_name(version)) } });
    }
    server->control("packages", { { "files", files } });
    server->control("catalogue", { { "versions", { { "rows", rows } } } });

    ombrix::e2e::AppOptions options;
    options.env["OMBRIX_FFMPEG_SOURCES_URL"] = server->url("/api/app/ffmpeg/versions");
    auto app = AppSession::start(std::move(options));
    ASSERT_TRUE(page_waits_for(*app, badge + "?.dataset.stage === 'ready'", 120)) << "the workbench never became ready";

    // Both builds downloaded by the native commands; their row keys and unpacked files.
    auto const listed = app->run_async("return (await window.__OMBRIX_IPC__.invoke('list_ffmpeg_versions',"
                                       " { query: { limit: 50, offset: 0, os: 'linux' } })).list;");
    std::map<std::string, std::string> key_of, path_of;
    for (auto const& row : listed)
        if (row["source"] == "stand-in")
            key_of[row["version"].get<std::string>()] = row["rowKey"].get<std::string>();
    ASSERT_EQ(key_of.size(), 2u) << listed.dump();
    for (auto const& [version, key] : key_of)
        path_of[version] = app->run_async("return await window.__OMBRIX_IPC__.invoke('download_ffmpeg_version', { rowKey: args[0] });",
                                  json::array({ key }))
                               .get<std::string>();

    // Run on the workbench; the badge, the version query and the started program are read once
    // the run has ended as `outcome`.
    auto run = [&](std::string const& outcome) {
        EXPECT_TRUE(page_waits_for(*app, badge + "?.dataset.stage === 'ready'"
                                         " && document.querySelector('[data-slot=\"run-command\"]')?.disabled === false"));
        app->execute("document.querySelector('[data-slot=\"run-command\"]').click(); return null;");
        auto const seen = ombrix::e2e::page_snapshot_when(*app, run_seen,
            "seen.kind === '" + outcome + "' && seen.log.includes('[runner] resolved executable: ')", 120);
        EXPECT_TRUE(seen) << seen.value.dump();
        auto const current = app->run_async("return await window.__OMBRIX_IPC__.invoke('get_current_ffmpeg_version', {});");
        return std::pair { seen.value, current };
    };

    // 8.1 activated on the version manager page.
    ASSERT_TRUE(ombrix::e2e::show_in(*app, looks[0], "/ffmpeg/version-manager"));
    auto const row = installed_row(key_of["8.1"]);
    ASSERT_TRUE(page_waits_for(*app, row + "?.querySelector('[data-slot=\"activate-version\"]')?.disabled === false"));
    app->execute(row + ".querySelector('[data-slot=\"activate-version\"]').click(); return null;");
    ASSERT_TRUE(page_waits_for(*app, row + ".querySelector('[data-slot=\"status-badge\"]')?.dataset.tone === 'green'"));
    ASSERT_TRUE(ombrix::e2e::show_in(*app, looks[0], "/", { { "commandText", "ffmpeg -version" } }));
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-slot=\"command-input\"]')?.value === 'ffmpeg -version'"));
    {
        SCOPED_TRACE("activated on the version manager page");
        auto const [seen, current] = run("success");
        EXPECT_EQ(seen["label"], "8.1");
        EXPECT_EQ(current["version"], "8.1");
        EXPECT_THAT(seen["log"].get<std::string>(),
            AllOf(HasSubstr("[runner] resolved executable: " + path_of["8.1"]), HasSubstr("[stdout] ffmpeg version 8.1-stand-in")));
    }

    // 8.2 activated by the native command while the workbench is shown: the page was not told.
    auto const switched = app->run_async("await window.__OMBRIX_IPC__.invoke('activate_ffmpeg_version', { rowKey: args[0] });"
                                         " return await window.__OMBRIX_IPC__.invoke('list_installed_ffmpeg_versions', {});",
        json::array({ key_of["8.2"] }));
    ASSERT_EQ(switched.at(0)["rowKey"], key_of["8.2"]) << switched.dump();
    ASSERT_EQ(switched.at(0)["isActive"], true) << switched.dump();
    {
        SCOPED_TRACE("activated behind the page");
        auto const [seen, current] = run("success");
        EXPECT_EQ(seen["label"], "8.2");
        EXPECT_EQ(current["version"], "8.2");
        EXPECT_THAT(seen["log"].get<std::string>(),
            AllOf(HasSubstr("[runner] resolved executable: " + path_of["8.2"]), HasSubstr("[stdout] ffmpeg version 8.2-stand-in"),
                Not(HasSubstr("8.1-stand-in"))));
    }

    // 8.2's file no longer runs: 8.2 stays the active build the badge names, the version query
    // says so with its stored values (never Debian's FFmpeg beside its version), and Run starts
    // it (and fails) rather than another one.
    fs::permissions(path_of["8.2"], fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    {
        SCOPED_TRACE("the active build's file no longer runs");
        auto const [seen, current] = run("error");
        EXPECT_EQ(seen["label"], "8.2");
        EXPECT_EQ(current["version"], "8.2");
        EXPECT_EQ(current["executablePath"], path_of["8.2"]);
        EXPECT_EQ(current["displayVersion"], "8.2 (stand-in)") << "the version query still ran the build";
        EXPECT_THAT(seen["log"].get<std::string>(), HasSubstr("[runner] resolved executable: " + path_of["8.2"]));
    }
    app->stop();
}

}
