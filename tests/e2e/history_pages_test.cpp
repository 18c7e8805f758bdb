// The version manager and the task history page in the real window. The history is filled by
// real runs of Debian's ffmpeg (one that succeeds, the others fail on a missing input); the
// page then shows them, the error's tooltip, sorts and pages. Screenshots in both languages and
// both themes.

#include "src/storage/connection.hpp"
#include "tests/support/look.hpp"
#include "tests/support/shell_page.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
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

// Waits for the page's own marker and the theme together, so a screenshot taken afterwards cannot
// catch the previous route or the old colours. A failed ASSERT here returns from this helper alone
// and the calling test runs on, which is why callers follow it with a wait of their own.
void show(AppSession& app, Look look, std::string const& route, std::string const& page)
{
    ASSERT_TRUE(ombrix::e2e::show_in(app, look, route));
    ASSERT_TRUE(page_waits_for(app, "document.querySelector('[data-page=\"" + page + "\"]') && " + look.themed()));
}

// JavaScript source, not a value: callers append a comparison such as " === 10", and the page
// counts its rows afresh whenever the wait evaluates the expression.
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
        // The heading's exact text proves that the language has changed, and the enabled refresh
        // button that no request is still running. Dumping the title as JSON gives a quoted,
        // escaped string that JavaScript can compare with directly.
        ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-slot=\"source-message\"]')?.textContent !== ''"
                                         " && !document.querySelector('[data-slot=\"refresh-remote\"]').disabled"
                                         " && document.querySelector('h1')?.textContent === " + nlohmann::json(title).dump()));
        app->screenshot("version-manager-" + name);

        show(*app, look, "/tasks", "tasks");
        // Either outcome will do, an empty note or a first row: this test is about the page having
        // settled, not about what the history holds.
        ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-slot=\"history-empty\"], [data-slot=\"history-row\"]')"));
        app->screenshot("tasks-first-" + name);
    }
    app->stop();
}

TEST(HistoryPages, TaskHistoryShowsRealRunsSortsAndPages)
{
    // The shell's "command -v" exits with zero only when it finds the program, so a machine
    // without it skips the test instead of failing it.
    if (std::system("command -v ffmpeg >/dev/null") != 0)
        GTEST_SKIP() << "Debian's ffmpeg is not installed";
    // Declared before the session, and so destroyed after it: the output folder is still there for
    // as long as the application may write to it.
    ombrix::tests::TempDir const temp { "ombrix-e2e-history" };
    fs::path const& work = temp.path();

    auto app = AppSession::start();
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-page=\"home\"]')"));

    // One run that succeeds and eleven that fail, so the history spans two pages.
    auto task = [&](std::string const& id, nlohmann::json args, fs::path const& output) {
        // The output path is given twice, once among ffmpeg's arguments and once in output_path.
        // The two must name the same file, since nothing here derives one from the other.
        return nlohmann::json { { "task_id", id }, { "task_type", "ffmpeg" }, { "command", "ffmpeg" },
            { "args", std::move(args) }, { "input_path", nullptr }, { "output_path", output.string() } };
    };
    auto submit = [&](nlohmann::json const& tasks) {
        // The outer array is the script's argument list, so the whole list of tasks arrives as
        // arguments[0] and not as separate arguments.
        app->run_async("return await window.__OMBRIX_IPC__.invoke('cli_task_submit', { tasks: arguments[0], priority: 'normal' });",
            nlohmann::json::array({ tasks }));
    };
    auto ended = [&](int count) {
        // Counts runs that reached either final state, so a failure ends the wait as a success
        // does. The count is cumulative: 1 after the good run, 12 once the eleven others have
        // ended. The limit of 50 keeps them in one answer.
        return page_waits_for(*app,
            "await window.__OMBRIX_IPC__.invoke('get_task_history', { limit: 50, offset: 0 })"
            ".then((rows) => rows.filter((r) => r.id.startsWith('e2e-') && (r.status === 'finished' || r.status === 'error'))"
            ".length === " + std::to_string(count) + ")",
            120);
    };
    // The good run ends before the others start: runs start side by side in no fixed order,
    // and the sort by start time below needs it to be the oldest.
    fs::path const good = work / "tone-ok.wav";
    // The lavfi source makes a one-second tone by itself, so the run needs no input file. The
    // explicit json::array keeps the submission a list although it holds a single task.
    submit(nlohmann::json::array({ task("e2e-ok", { "-hide_banner", "-y", "-f", "lavfi", "-i", "sine=duration=1", good.string() }, good) }));
    ASSERT_TRUE(ended(1)) << "the good run never ended";
    nlohmann::json tasks = nlohmann::json::array();
    for (int i = 0; i < 11; ++i) {
        // Every run has an output name of its own, while they share an input that is never
        // created. FFmpeg names that input in its error, and the tooltip check below looks for
        // "missing.wav".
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
        // Twelve runs at ten rows a page: the first page is full, Next is enabled and Previous is
        // not. This must hold again for each look, although the pass before it ended on page two.
        ASSERT_TRUE(page_waits_for(*app, rows_shown + " === 10"
                                              " && document.querySelector('[data-slot=\"history-next\"]').disabled === false"
                                              " && document.querySelector('[data-slot=\"history-prev\"]').disabled === true"));

        // Oldest first: the run that succeeded leads.
        app->execute("document.querySelector('[data-slot=\"sort-button\"][data-column=\"created_at\"]').click(); return null;");
        // Waits on the row's id before trusting the order, then on its status in the reader's
        // language. The id is known to be the oldest only because the good run had ended before
        // the others were submitted.
        ASSERT_TRUE(page_waits_for(*app,
            "document.querySelector('[data-slot=\"history-row\"]')?.dataset.taskId === 'e2e-ok'"
            " && document.querySelector('[data-task-id=\"e2e-ok\"] [data-column=\"status\"]').textContent.includes("
                + nlohmann::json(look.text("Finished", "已完成")).dump() + ")"));

        // The error's tooltip carries FFmpeg's own lines.
        app->execute("const icon = document.querySelector('[data-slot=\"error-detail\"]');"
                     " for (const type of ['pointerover', 'pointerenter', 'pointermove'])"
                     "   icon.dispatchEvent(new PointerEvent(type, { bubbles: true, pointerType: 'mouse' }));"
                     " return null;");
        // Searches whatever tooltips are in the document, because their content is looked up apart
        // from the icon that opened them. Part of the text is enough here, as FFmpeg prints other
        // lines around the file name.
        ASSERT_TRUE(page_waits_for(*app,
            "[...document.querySelectorAll('[data-slot=\"tooltip-content\"]')].some((t) => t.textContent.includes('missing.wav'))"));
        app->screenshot("tasks-" + name);

        app->execute("document.querySelector('[data-slot=\"history-next\"]').click(); return null;");
        // Two of the twelve rows are left for the second page. The disabled Next button shows that
        // it is the last one, and the page label that the click was taken.
        ASSERT_TRUE(page_waits_for(*app, rows_shown + " >= 2 && document.querySelector('[data-slot=\"history-next\"]').disabled"
                                                      " && document.querySelector('[data-slot=\"history-page\"]').textContent.includes('2')"));
        app->screenshot("tasks-page2-" + name);
    }
    app->stop();
}

// The parent of the process whose command line names text: the program that started it.
pid_t parent_of_process_naming(std::string const& text)
{
    // Returns at the first match, and the order of /proc is not specified, so text should occur in
    // the command line of one process only.
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto const name = entry.path().filename().string();
        // Only the entries of /proc named by digits alone are processes; others, such as
        // "meminfo", are passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // The arguments in cmdline are separated by NUL bytes, which the string keeps. The text
        // must therefore lie within one argument to be found. A process that has gone in the
        // meantime reads as empty and does not match.
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string const args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (args.find(text) == std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string const line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // "pid (name) state ppid ...": the name may hold blanks, so read after its ")".
        auto const after = line.rfind(')');
        if (after == std::string::npos)
            continue;
        // For "4242 (ffmpeg) S 4100 ..." the rest is " S 4100 ...": the state becomes S and the
        // parent 4100. Searching for the last bracket also copes with a name that contains
        // brackets itself.
        std::istringstream rest(line.substr(after + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        return parent;
    }
    // No process matched. The caller must check for this before using the result with kill, where
    // -1 does not mean a single process.
    return -1;
}

// Runs under way when the program ends leave files that look whole by name: after the next
// start their rows say they failed, and why, in the reader's language.
TEST(HistoryPages, RunsCutShortByTheEndOfTheProgramAreFailedRowsAfterARestart)
{
    if (std::system("command -v ffmpeg >/dev/null") != 0)
        GTEST_SKIP() << "Debian's ffmpeg is not installed";
    ombrix::tests::TempDir const temp { "ombrix-e2e-cut-short" };
    fs::path const work = temp.path() / "work";
    fs::create_directories(work);
    // The home is kept apart from the outputs and handed to both sessions, so the second start
    // finds the history that the first one left.
    fs::path const home = temp.path() / "home";
    fs::create_directories(home);
    // Compared with the stored message as a whole, and also the English text expected in the
    // tooltip, so it must match the application's wording to the letter.
    std::string const reason = "Cut short: the program ended while this task ran, so its output is incomplete";

    // The wait below wants this many rows in "processing" at the same moment, so the number may
    // not exceed what the application runs side by side.
    constexpr int runs = 5;
    {
        auto app = AppSession::start({ .home = home });
        ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-page=\"home\"]')"));
        nlohmann::json tasks = nlohmann::json::array();
        for (int i = 0; i < runs; ++i) {
            fs::path const out = work / ("long-" + std::to_string(i) + ".mkv");
            // The -re option reads the source at its own pace, so thirty seconds of test picture
            // take about thirty seconds to encode. Without it these tiny frames would be done
            // almost at once, and no run would be left to cut short.
            tasks.push_back({ { "task_id", "e2e-cut-" + std::to_string(i) }, { "task_type", "ffmpeg" }, { "command", "ffmpeg" },
                { "args", { "-hide_banner", "-y", "-re", "-f", "lavfi", "-i", "testsrc=duration=30:size=64x48:rate=10", "-c:v", "mpeg4",
                              out.string() } },
                { "input_path", nullptr }, { "output_path", out.string() } });
        }
        app->run_async("return await window.__OMBRIX_IPC__.invoke('cli_task_submit', { tasks: arguments[0], priority: 'normal' });",
            nlohmann::json::array({ tasks }));
        // Every run is under way and has opened its file.
        ASSERT_TRUE(page_waits_for(*app,
            "await window.__OMBRIX_IPC__.invoke('get_task_history', { limit: 50, offset: 0 })"
            ".then((rows) => rows.filter((r) => r.status === 'processing').length === " + std::to_string(runs) + ")",
            60));
        for (int i = 0; i < runs; ++i) {
            fs::path const out = work / ("long-" + std::to_string(i) + ".mkv");
            // A row can say "processing" before ffmpeg has created its output, so the files are
            // awaited separately, for up to ten seconds each (200 waits of 50 ms).
            for (int wait = 0; wait < 200 && !fs::exists(out); ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_TRUE(fs::exists(out)) << out;
        }
        // The window is closed while they run, and the program ends with it.
        pid_t const program = parent_of_process_naming((work / "long-0.mkv").string());
        // Rules out -1 for no match, 0 for an unread parent and 1 for init, which adopts orphans.
        // Waiting for any of these to end would say nothing about the application.
        ASSERT_GT(program, 1);
        try {
            app->execute("window.close(); return null;");
        } catch (std::exception const&) {
            // The window may go before the driver has its answer.
        }
        // Signal 0 delivers nothing and only asks whether the process exists. One that has ended
        // but has not been reaped by its parent still counts as existing, so the loop waits for
        // that too, up to thirty seconds.
        for (int wait = 0; wait < 600 && ::kill(program, 0) == 0; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_NE(::kill(program, 0), 0) << "the program outlived its window";
        app->stop();
    }

    auto app = AppSession::start({ .home = home });
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-page=\"home\"]')"));
    auto const rows = app->run_async("return await window.__OMBRIX_IPC__.invoke('get_task_history', { limit: 50, offset: 0 });");
    // The home was new to this test, so the five cut-short runs are the entire history, and a lost
    // or doubled row would show here.
    ASSERT_EQ(rows.size(), std::size_t(runs)) << rows.dump(2);
    for (auto const& row : rows) {
        EXPECT_EQ(row["status"], "error") << row.dump();
        // The stored message is English whatever language the page uses; the translation is
        // checked on the page further down.
        EXPECT_EQ(row["error_message"], reason) << row.dump();
        // When it ended is not known: the row keeps its start.
        EXPECT_EQ(row["finished_at"], row["created_at"]) << row.dump();
    }

    for (auto const look : looks) {
        std::string const name = look.name();
        SCOPED_TRACE(name);
        show(*app, look, "/tasks", "tasks");
        ASSERT_TRUE(page_waits_for(*app, rows_shown + " === " + std::to_string(runs)));
        app->execute("const icon = document.querySelector('[data-slot=\"error-detail\"]');"
                     " for (const type of ['pointerover', 'pointerenter', 'pointermove'])"
                     "   icon.dispatchEvent(new PointerEvent(type, { bubbles: true, pointerType: 'mouse' }));"
                     " return null;");
        // The English look expects the stored message itself and the Chinese one its translation.
        // The comparison is with the tooltip's full text, so nothing may be added around it.
        std::string const shown = look.text(reason.c_str(), "任务被中断：程序在任务运行时退出，输出文件不完整");
        ASSERT_TRUE(page_waits_for(*app,
            "[...document.querySelectorAll('[data-slot=\"tooltip-content\"]')].some((t) => t.textContent === "
                + nlohmann::json(shown).dump() + ")"));
        app->screenshot("tasks-cut-short-" + name);
    }
    app->stop();
}

// Rows that older builds or other programs may have left: a failed task whose error is half a
// megabyte, and names and a status that are no text of ours.
TEST(HistoryPages, OutsideRowsAndAForeignTableAreShownForWhatTheyAre)
{
    auto app = AppSession::start();
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-page=\"home\"]')"));
    // The application's own database, written to from outside while it runs. The inserts below
    // create no table, so they rely on the application having done so by the time its home page
    // shows.
    auto const database = app->home() / "data" / "ombrix" / "ombrix.db";
    auto open = [&] {
        return ombrix::storage::Connection::open(
            ombrix::storage::DatabaseTarget::file(database, ombrix::storage::OpenMode::ReadWrite))
            .value();
    };
    std::string long_error;
    // The size ends the loop, not the counter: at some 73 bytes a line, half a megabyte takes
    // about seven thousand lines. The numbering makes them distinct, and the last ends in the
    // words that the End key check looks for.
    for (int i = 0; long_error.size() < 512 * 1024; ++i)
        long_error += "[stderr] line " + std::to_string(i) + ": Error while decoding stream #0:0: Invalid data found\n";
    {
        auto connection = open();
        auto insert = [&](std::string const& id, std::string const& status, std::string const& output, std::string const& error) {
            // ?4 is bound once and fills both time columns. Adding the id's length sets the rows
            // apart: "e2e-long" gives ...008 and "e2e-outside" ...011, so the second is three
            // later.
            ASSERT_TRUE(connection->execute(
                "INSERT INTO task_history (id, task_type, status, input_path, output_path, created_at, finished_at,"
                " error_message, task_data) VALUES (?1, 'ffmpeg', ?2, '/in.wav', ?3, ?4, ?4, ?5, '{}')",
                id, status, output, std::int64_t { 1'700'000'000'000 } + static_cast<std::int64_t>(id.size()), error));
        };
        insert("e2e-long", "error", "/out/long.mp3", long_error);
        // The status has the form of a translation template and must be shown as plain text, not
        // expanded. U+202E reverses the display order of what follows it, so this name could pass
        // for one ending in "jpg".
        insert("e2e-outside", "$t(title) {{page}}", "/out/evil\u202Egpj.exe", "");
    }

    for (auto const look : looks) {
        std::string const name = look.name();
        SCOPED_TRACE(name);
        show(*app, look, "/tasks", "tasks");
        ASSERT_TRUE(page_waits_for(*app, rows_shown + " === 2"));
        // The status must come through untouched. The name loses its folder, the ".exe" and the
        // invisible override character, which leaves "evilgpj".
        auto const outside = ombrix::e2e::page_snapshot_when(*app,
            "({ status: document.querySelector('[data-task-id=\"e2e-outside\"] [data-column=\"status\"]').textContent,"
            "   name: document.querySelector('[data-task-id=\"e2e-outside\"] [data-column=\"output_name\"]').textContent })",
            ombrix::e2e::seen_has({ { "status", "$t(title) {{page}}" }, { "name", "evilgpj" } }), 10);
        EXPECT_TRUE(outside) << outside.value;

        // The tooltip of the long error opens at once and stays inside the window, scrolling.
        app->execute("const icon = document.querySelector('[data-task-id=\"e2e-long\"] [data-slot=\"error-detail\"]');"
                     " for (const type of ['pointerover', 'pointerenter', 'pointermove'])"
                     "   icon.dispatchEvent(new PointerEvent(type, { bubbles: true, pointerType: 'mouse' }));"
                     " return null;");
        // Gives null until both the tooltip and its scrolling area exist. The position counts only
        // once no animation is running, since a box that is still moving could pass or fail by
        // chance. The text length is there for the failure message and is not checked.
        auto const tip = ombrix::e2e::page_snapshot_when(*app,
            "(() => { const tip = document.querySelector('[data-slot=\"tooltip-content\"]');"
            " const scroll = tip?.querySelector('[data-slot=\"tooltip-scroll\"]');"
            " if (!tip || !scroll) return null; const r = tip.getBoundingClientRect();"
            " return { top: r.top, bottom: r.bottom, height: innerHeight, scrolls: scroll.scrollHeight > scroll.clientHeight,"
            "   text: scroll.textContent.length, opening: tip.getAnimations().some((a) => a.playState === 'running') }; })()",
            "seen !== null && seen.top >= 0 && seen.bottom <= seen.height && seen.scrolls && !seen.opening", 30);
        EXPECT_TRUE(tip) << tip.value;
        app->screenshot("tasks-long-error-" + name);

        // With the keyboard: the focused icon holds the tooltip open, and Page Down and End
        // scroll the error to its last line.
        app->execute("document.querySelector('[data-task-id=\"e2e-long\"] [data-slot=\"error-detail\"]').focus(); return null;");
        // Gives -1 when no tooltip is open, so that 0 can only mean an open one standing at its
        // top.
        std::string const scrolled = "(() => { const area = document.querySelector('[data-slot=\"tooltip-scroll\"]');"
                                     " return area ? area.scrollTop : -1; })()";
        // The keys need a known starting point: had the area been scrolled already, the check
        // after Page Down could pass without the key doing anything.
        ASSERT_TRUE(page_waits_for(*app, scrolled + " === 0", 10));
        app->press_keys("\uE00F"); // Page Down
        EXPECT_TRUE(page_waits_for(*app, scrolled + " > 100", 10));
        app->press_keys("\uE010"); // End
        // A scroll position above zero rules out an area too short to scroll, which would be at
        // its bottom from the start. The one-pixel allowance covers fractional scroll positions.
        // The text must end without the line break that closes the stored error.
        EXPECT_TRUE(page_waits_for(*app,
            "(() => { const area = document.querySelector('[data-slot=\"tooltip-scroll\"]');"
            " return !!area && area.scrollTop > 0 && area.scrollTop + area.clientHeight >= area.scrollHeight - 1"
            "   && area.textContent.endsWith('Invalid data found'); })()",
            10));
        app->screenshot("tasks-long-error-end-" + name);
        // Focus holds the tooltip open, so it is given up before the next look begins with a
        // tooltip check of its own.
        app->execute("document.activeElement?.blur(); return null;");
    }

    // A table of another shape under the same name: the query fails, and the page says so.
    {
        auto connection = open();
        // The new table keeps only three of the columns, so a query that names another, such as
        // error_message, fails in SQLite with "no such column". This comes after the checks above
        // because it destroys their rows.
        ASSERT_TRUE(connection->execute_batch("DROP TABLE task_history;"
                                              " CREATE TABLE task_history (id text PRIMARY KEY, status text, created_at integer);"));
    }
    for (auto const look : looks) {
        std::string const name = look.name();
        SCOPED_TRACE(name);
        show(*app, look, "/tasks", "tasks");
        // Waits for either outcome, so a page that wrongly claims an empty history fails at the
        // next check with its state printed, instead of running into the time limit.
        auto const failed = ombrix::e2e::page_snapshot_when(*app,
            "({ failed: document.querySelector('[data-slot=\"history-failed\"]')?.textContent ?? null,"
            "   empty: !!document.querySelector('[data-slot=\"history-empty\"]') })",
            "seen.failed !== null || seen.empty");
        ASSERT_TRUE(failed) << failed.value;
        EXPECT_FALSE(failed.value["empty"].get<bool>()) << failed.value;
        // The dump turns a null into text as well, so a missing message fails the search instead
        // of throwing. It leaves Chinese characters unescaped, which the search for the translated
        // heading below depends on.
        EXPECT_NE(failed.value["failed"].dump().find("no such column"), std::string::npos) << failed.value;
        EXPECT_NE(failed.value["failed"].dump().find(look.text("Failed to fetch local task history", "获取本地任务历史失败")),
            std::string::npos)
            << failed.value;
        app->screenshot("tasks-query-failed-" + name);
    }
    app->stop();
}

}
