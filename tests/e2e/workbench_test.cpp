// The workbench in the real window with Debian's ffmpeg as the machine's FFmpeg: it becomes
// ready, runs a command on an input made here, shows FFmpeg's lines, ends complete with the
// output in the output folder and the run in the history. Screenshots in both languages and
// both themes, idle, running and complete.

#include "tests/support/look.hpp"
#include "tests/support/shell_page.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using ombrix::e2e::AppSession;
using ombrix::e2e::page_waits_for;

int run_shell(std::string const& line)
{
    int const status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr char const* badge_ready = "document.querySelector('[data-slot=\"runtime-badge\"]')?.dataset.stage === 'ready'";
constexpr char const* status_kind = "document.querySelector('[data-slot=\"status-line\"]')?.dataset.kind";

TEST(Workbench, RunsACommandWithTheSystemFfmpegAndRecordsIt)
{
    if (run_shell("command -v ffmpeg >/dev/null") != 0)
        GTEST_SKIP() << "Debian's ffmpeg is not installed";

    ombrix::tests::TempDir const temp { "ombrix-e2e-workbench" };
    fs::path const& home = temp.path();
    fs::path const downloads = home / "Downloads";
    fs::create_directories(downloads);
    fs::create_directories(home / "config");
    std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
    fs::path const input = home / "tone.wav";
    ASSERT_EQ(run_shell("ffmpeg -hide_banner -loglevel error -f lavfi -i sine=frequency=440:duration=3 -y '"
                  + input.string() + "'"),
        0);

    auto app = AppSession::start({ .env = { { "XDG_CONFIG_HOME", (home / "config").string() } }, .home = home });
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-page=\"home\"]')"));
    ASSERT_TRUE(page_waits_for(*app, badge_ready, 120)) << "the workbench never became ready";

    for (auto const look : ombrix::e2e::looks) {
        std::string const name = look.name();
        SCOPED_TRACE(name);
        ASSERT_TRUE(ombrix::e2e::show_in(*app, look, "/"));
        ASSERT_TRUE(page_waits_for(*app, std::string(badge_ready) + " && " + look.themed()));

        // Read at the input's own pace, so the run lasts about three seconds.
        std::string const output = "tone-" + name + ".mp3";
        std::string const command
            = "ffmpeg -hide_banner -y -readrate 1 -i " + input.string() + " -c:a libmp3lame -q:a 4 " + output;
        app->execute("location.hash = '#/?commandText=' + encodeURIComponent(arguments[0]); return null;",
            nlohmann::json::array({ command }));
        ASSERT_TRUE(page_waits_for(*app,
            "document.querySelector('[data-slot=\"command-input\"]')?.value === " + nlohmann::json(command).dump()
                + " && !location.hash.includes('commandText')"));
        app->screenshot("workbench-idle-" + name);

        app->execute("document.querySelector('[data-slot=\"run-command\"]').click(); return null;");
        ASSERT_TRUE(page_waits_for(*app,
            std::string(status_kind) + " === 'progress' && document.querySelector('[data-slot=\"log-viewer\"]')"
                                       ".innerText.includes('[stderr]')"));
        app->screenshot("workbench-running-" + name);

        auto const ended = ombrix::e2e::page_snapshot_when(*app,
            "({ kind: " + std::string(status_kind) + ", status: document.querySelector('[data-slot=\"status-line\"]')?.textContent,"
            " log: document.querySelector('[data-slot=\"log-viewer\"]')?.innerText ?? '' })",
            "seen.kind !== undefined && seen.kind !== 'progress' && seen.kind !== 'info'");
        ASSERT_TRUE(ended) << ended.value;
        EXPECT_EQ(ended.value["kind"], "success") << ended.value["status"];
        auto const log = ended.value["log"].get<std::string>();
        EXPECT_NE(log.find("[runner] resolved executable: "), std::string::npos) << log;
        EXPECT_NE(log.find("Output #0"), std::string::npos) << log;
        // Every row on screen offers Copy exactly when its line overflows. FFmpeg's progress, one
        // long line of carriage-return-separated updates, is such a line once the last lines show.
        EXPECT_TRUE(page_waits_for(*app,
            "(() => { const rows = [...document.querySelectorAll('[data-slot=\"log-row\"]')].map((row) => {"
            " const text = row.querySelector('span');"
            " return [text.scrollWidth > text.clientWidth + 1, !!row.querySelector('[data-slot=\"log-copy\"]')]; });"
            " return rows.every(([over, copy]) => over === copy) && rows.some(([, copy]) => copy); })()"));
        app->screenshot("workbench-complete-" + name);

        // The relative output was joined with the output folder, where FFmpeg wrote it.
        EXPECT_TRUE(fs::exists(downloads / output)) << (downloads / output);
        EXPECT_GT(fs::file_size(downloads / output), 0u);
        // The history row is written after the run's final event.
        auto const history = ombrix::e2e::page_snapshot_when(*app,
            "await window.__OMBRIX_IPC__.invoke('get_task_history', { limit: 20, offset: 0 })",
            "seen.some((row) => row.output_path === " + nlohmann::json((downloads / output).string()).dump() + ")");
        EXPECT_TRUE(history) << history.value.dump(2);
    }
    app->stop();
}

}
