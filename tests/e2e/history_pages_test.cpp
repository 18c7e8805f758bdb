// The version manager and the task history page in the real window. The history is filled by
// real runs of Debian's ffmpeg (one that succeeds, the others fail on a missing input); the
// page then shows them, the error's tooltip, sorts and pages. Screenshots in both languages and
// both themes.

#include "tests/support/look.hpp"
#include "tests/support/shell_page.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using ombrix::e2e::AppSession;
using ombrix::e2e::Look;
using ombrix::e2e::looks;
using ombrix::e2e::page_waits_for;

void show(AppSession& app, Look look, std::string const& route, std::string const& page)
{
    ASSERT_TRUE(ombrix::e2e::show_in(app, look, route));
    ASSERT_TRUE(page_waits_for(app, "document.querySelector('[data-page=\"" + page + "\"]') && " + look.themed()));
}

std::string rows_shown = "document.querySelectorAll('[data-slot=\"history-row\"]').length";

TEST(HistoryPages, BothPagesInBothLanguagesAndThemes)
{
    auto app = AppSession::start();
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-page=\"home\"]')"));
    for (auto const look : looks) {
        std::string const name = look.name();
        SCOPED_TRACE(name);
        show(*app, look, "/ffmpeg/version-manager", "version-manager");
        // The source line settles once the store has asked the native side.
        std::string const title = look.text("FFmpeg Static Build Version Manager", "FFmpeg 静态构建版本管理");
        ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-slot=\"source-message\"]')?.textContent !== ''"
                                         " && !document.querySelector('[data-slot=\"refresh-remote\"]').disabled"
                                         " && document.querySelector('h1')?.textContent === " + nlohmann::json(title).dump()));
        app->screenshot("version-manager-" + name);

        show(*app, look, "/tasks", "tasks");
        ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-slot=\"history-empty\"], [data-slot=\"history-row\"]')"));
        app->screenshot("tasks-first-" + name);
    }
    app->stop();
}

TEST(HistoryPages, TaskHistoryShowsRealRunsSortsAndPages)
{
    if (std::system("command -v ffmpeg >/dev/null") != 0)
        GTEST_SKIP() << "Debian's ffmpeg is not installed";
    ombrix::tests::TempDir const temp { "ombrix-e2e-history" };
    fs::path const& work = temp.path();

    auto app = AppSession::start();
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-page=\"home\"]')"));

    // One run that succeeds and eleven that fail, so the history spans two pages.
    auto task = [&](std::string const& id, nlohmann::json args, fs::path const& output) {
        return nlohmann::json { { "task_id", id }, { "task_type", "ffmpeg" }, { "command", "ffmpeg" },
            { "args", std::move(args) }, { "input_path", nullptr }, { "output_path", output.string() } };
    };
    auto submit = [&](nlohmann::json const& tasks) {
        app->run_async("return await window.__OMBRIX_IPC__.invoke('cli_task_submit', { tasks: arguments[0], priority: 'normal' });",
            nlohmann::json::array({ tasks }));
    };
    auto ended = [&](int count) {
        return page_waits_for(*app,
            "await window.__OMBRIX_IPC__.invoke('get_task_history', { limit: 50, offset: 0 })"
            ".then((rows) => rows.filter((r) => r.id.startsWith('e2e-') && (r.status === 'finished' || r.status === 'error'))"
            ".length === " + std::to_string(count) + ")",
            120);
    };
    // The good run ends before the others start: runs start side by side in no fixed order,
    // and the sort by start time below needs it to be the oldest.
    fs::path const good = work / "tone-ok.wav";
    submit(nlohmann::json::array({ task("e2e-ok", { "-hide_banner", "-y", "-f", "lavfi", "-i", "sine=duration=1", good.string() }, good) }));
    ASSERT_TRUE(ended(1)) << "the good run never ended";
    nlohmann::json tasks = nlohmann::json::array();
    for (int i = 0; i < 11; ++i) {
        fs::path const out = work / ("broken-" + std::to_string(i) + ".mp3");
        tasks.push_back(task("e2e-bad-" + std::to_string(i),
            { "-hide_banner", "-y", "-i", (work / "missing.wav").string(), out.string() }, out));
    }
    submit(tasks);
    ASSERT_TRUE(ended(12)) << "the runs never all ended";

    for (auto const look : looks) {
        std::string const name = look.name();
        SCOPED_TRACE(name);
        show(*app, look, "/tasks", "tasks");
        ASSERT_TRUE(page_waits_for(*app, rows_shown + " === 10"
                                              " && document.querySelector('[data-slot=\"history-next\"]').disabled === false"
                                              " && document.querySelector('[data-slot=\"history-prev\"]').disabled === true"));

        // Oldest first: the run that succeeded leads.
        app->execute("document.querySelector('[data-slot=\"sort-button\"][data-column=\"created_at\"]').click(); return null;");
        ASSERT_TRUE(page_waits_for(*app,
            "document.querySelector('[data-slot=\"history-row\"]')?.dataset.taskId === 'e2e-ok'"
            " && document.querySelector('[data-task-id=\"e2e-ok\"] [data-column=\"status\"]').textContent.includes("
                + nlohmann::json(look.text("Finished", "已完成")).dump() + ")"));

        // The error's tooltip carries FFmpeg's own lines.
        app->execute("const icon = document.querySelector('[data-slot=\"error-detail\"]');"
                     " for (const type of ['pointerover', 'pointerenter', 'pointermove'])"
                     "   icon.dispatchEvent(new PointerEvent(type, { bubbles: true, pointerType: 'mouse' }));"
                     " return null;");
        ASSERT_TRUE(page_waits_for(*app,
            "[...document.querySelectorAll('[data-slot=\"tooltip-content\"]')].some((t) => t.textContent.includes('missing.wav'))"));
        app->screenshot("tasks-" + name);

        app->execute("document.querySelector('[data-slot=\"history-next\"]').click(); return null;");
        ASSERT_TRUE(page_waits_for(*app, rows_shown + " >= 2 && document.querySelector('[data-slot=\"history-next\"]').disabled"
                                                      " && document.querySelector('[data-slot=\"history-page\"]').textContent.includes('2')"));
        app->screenshot("tasks-page2-" + name);
    }
    app->stop();
}

}
