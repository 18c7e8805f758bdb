// The workbench in the real window with Debian's ffmpeg as the machine's FFmpeg: it becomes
// ready, runs a command on an input made here, shows FFmpeg's lines, ends complete with the
// output in the output folder and the run in the history. Screenshots in both languages and
// both themes, idle, running and complete.

#include "tests/support/files.hpp"
#include "tests/support/look.hpp"
#include "tests/support/shell_page.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"
#include "tests/support/xdotool.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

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

// The log as the page draws it: its text (the rows drawn), how many lines it holds (its rows'
// whole height) and whether its last line is drawn. The view follows the end a frame after
// the lines come, so a run's end is read once the last line is drawn.
constexpr char const* log_seen = R"JS((() => {
    const log = document.querySelector('[data-slot="log-viewer"]');
    const rows = [...(log?.querySelectorAll('[data-slot="log-row"]') ?? [])];
    const end = log?.firstElementChild?.getBoundingClientRect().bottom ?? 0;
    return {
        text: log?.innerText ?? '',
        lines: rows.length ? Math.round(log.firstElementChild.offsetHeight / 22) : 0,
        lastShown: rows.some((row) => Math.abs(row.getBoundingClientRect().bottom - end) <= 1),
    };
})())JS";

// The state of a run that has ended, as the page shows it.
std::string run_seen()
{
    return std::string("({ kind: ") + status_kind + ", status: document.querySelector('[data-slot=\"status-line\"]')?.textContent,"
        " log: " + log_seen + " })";
}
constexpr char const* run_ended = "(seen.kind === 'success' || seen.kind === 'error') && seen.log.lastShown";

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

        auto const ended = ombrix::e2e::page_snapshot_when(*app, run_seen(),
            "seen.kind !== undefined && seen.kind !== 'progress' && seen.kind !== 'info' && seen.log.lastShown");
        ASSERT_TRUE(ended) << ended.value.dump(2);
        EXPECT_EQ(ended.value["kind"], "success") << ended.value["status"];
        auto const log = ended.value["log"]["text"].get<std::string>();
        EXPECT_NE(log.find("[runner] resolved executable: "), std::string::npos) << log;
        EXPECT_NE(log.find("Output #0"), std::string::npos) << log;
        // Every row on screen offers Copy exactly when its line overflows. The runner's line with
        // the whole command is such a line.
        EXPECT_TRUE(page_waits_for(*app,
            "(() => { const rows = [...document.querySelectorAll('[data-slot=\"log-row\"]')].map((row) => {"
            " const text = row.querySelector('[data-slot=\"log-text\"]');"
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

// Where the workbench's controls lie in the window, and which log rows show whole.
constexpr char const* workbench_layout = R"JS((() => {
    const box = (selector) => {
        const r = document.querySelector(selector)?.getBoundingClientRect();
        return r ? { top: r.top, bottom: r.bottom, left: r.left, right: r.right } : null;
    };
    const log = box('[data-slot="log-viewer"]');
    const rows = [...document.querySelectorAll('[data-slot="log-row"]')].map((row) => row.getBoundingClientRect());
    return {
        height: innerHeight, width: innerWidth,
        command: box('[data-slot="command-input"]'), run: box('[data-slot="run-command"]'),
        status: box('[data-slot="status-line"]'), log,
        rowsInView: log ? rows.filter((r) => r.top >= log.top - 1 && r.bottom <= Math.min(log.bottom, innerHeight) + 1).length : 0,
    };
})())JS";

// Where the focus is and whether it shows a ring, what lies under the log's centre, and the
// page's focus, key and pointer events since the keyboard steps began (time in ms, type,
// target, key, what held the focus then).
constexpr char const* focus_trail = R"JS(
    window.__focusTrail = [];
    const name = (el) => !el ? null : el.dataset?.slot ?? el.tagName?.toLowerCase() ?? String(el);
    for (const type of ['focusin', 'focusout', 'keydown', 'keyup', 'pointerdown', 'mousedown', 'mouseup', 'click'])
        document.addEventListener(type, (e) => window.__focusTrail.push([Math.round(performance.now()), type, name(e.target),
            e.key ?? '', name(document.activeElement), document.activeElement?.matches(':focus-visible') ?? false]), true);
    for (const type of ['focus', 'blur'])
        window.addEventListener(type, (e) => e.target === window && window.__focusTrail.push([Math.round(performance.now()), 'window ' + type]));
    return null;)JS";
constexpr char const* focus_seen = R"JS((() => {
    const name = (el) => !el ? null : el.dataset?.slot ?? el.tagName?.toLowerCase() ?? String(el);
    const log = document.querySelector('[data-slot="log-viewer"]');
    const box = log.getBoundingClientRect();
    const active = document.activeElement;
    return {
        now: Math.round(performance.now()), active: name(active), logFocused: active === log,
        ring: active?.matches(':focus-visible') ?? false, pageFocused: document.hasFocus(),
        atCentre: name(document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)),
        tooltips: document.querySelectorAll('[data-slot="tooltip-content"]').length, trail: window.__focusTrail ?? [],
    };
})())JS";

constexpr char const* in_window = "(b) => b && b.top >= 0 && b.left >= 0 && b.bottom <= seen.height && b.right <= seen.width";

// A command of about 5,000 characters (as pasted) in the default window: the box stops growing
// and scrolls, so Run, the status line and the log stay in view; the log and the status line
// are reached and read with the keyboard.
TEST(Workbench, ALongCommandLeavesRunTheStatusAndTheLogInView)
{
    if (run_shell("command -v ffmpeg >/dev/null") != 0)
        GTEST_SKIP() << "Debian's ffmpeg is not installed";
    auto app = AppSession::start();
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-page=\"home\"]')"));
    ASSERT_TRUE(page_waits_for(*app, badge_ready, 120)) << "the workbench never became ready";

    for (auto const look : ombrix::e2e::looks) {
        std::string const name = look.name();
        SCOPED_TRACE(name);
        ASSERT_TRUE(ombrix::e2e::show_in(*app, look, "/"));
        ASSERT_TRUE(page_waits_for(*app, std::string(badge_ready) + " && " + look.themed()));

        // FFmpeg fails on its missing input, so the run leaves an error and (at its debug
        // level) more lines than the log shows at once. The output's folder exists: a missing
        // one would be refused before FFmpeg starts.
        std::string const command = "ffmpeg -hide_banner -loglevel debug -i /nonexistent/input-" + name + ".wav -metadata comment="
            + std::string(4900, 'x') + " " + (app->home() / "output.mp3").string();
        app->execute("location.hash = '#/?commandText=' + encodeURIComponent(arguments[0]); return null;",
            nlohmann::json::array({ command }));
        ASSERT_TRUE(page_waits_for(*app,
            "document.querySelector('[data-slot=\"command-input\"]')?.value === " + nlohmann::json(command).dump()
                + " && !location.hash.includes('commandText')"));
        app->execute("document.querySelector('[data-slot=\"run-command\"]').click(); return null;");
        auto const laid = ombrix::e2e::page_snapshot_when(*app,
            std::string("({ kind: ") + status_kind + ", layout: " + workbench_layout + " })",
            "seen.kind === 'error' && seen.layout.rowsInView >= 2");
        ASSERT_TRUE(laid) << laid.value.dump(2);
        auto const held = ombrix::e2e::page_snapshot_when(*app, workbench_layout,
            std::string("((inside) => inside(seen.command) && inside(seen.run) && inside(seen.status) && seen.rowsInView >= 2)(")
                + in_window + ")",
            10);
        EXPECT_TRUE(held) << held.value.dump(2);
        app->screenshot("workbench-long-command-" + name);

        // Shift+Tab from the log reaches the status line, which then shows its whole text.
        app->execute(focus_trail);
        app->execute("document.querySelector('[data-slot=\"log-viewer\"]').focus(); return null;");
        app->press_keys("\uE004", "\uE008");
        EXPECT_TRUE(page_waits_for(*app,
            "(() => { const line = document.querySelector('[data-slot=\"status-line\"]');"
            " return document.activeElement === line && line.matches(':focus-visible')"
            "   && line.getBoundingClientRect().height > 30; })()",
            10));
        app->screenshot("workbench-status-focused-" + name);

        // Tab goes on to the log, whose page keys scroll it to older lines.
        app->press_keys("\uE004");
        EXPECT_TRUE(page_waits_for(*app,
            "(() => { const log = document.querySelector('[data-slot=\"log-viewer\"]');"
            " return document.activeElement === log && log.matches(':focus-visible'); })()",
            10));
        auto const scrolled = app->execute("return document.querySelector('[data-slot=\"log-viewer\"]').scrollTop;");
        app->press_keys("\uE00E\uE00E"); // Page Up
        EXPECT_TRUE(page_waits_for(
            *app, "document.querySelector('[data-slot=\"log-viewer\"]').scrollTop < " + scrolled.dump(), 10))
            << scrolled;
        app->screenshot("workbench-log-focused-" + name);

        // A click focuses it without a keyboard ring. The click goes to the log's centre once
        // nothing covers it there (a tooltip of the status line may still be closing).
        app->execute("document.activeElement?.blur(); return null;");
        EXPECT_TRUE(page_waits_for(*app,
            "(() => { const log = document.querySelector('[data-slot=\"log-viewer\"]');"
            " const box = log.getBoundingClientRect();"
            " return log.contains(document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)); })()",
            10));
        app->click("[data-slot=\"log-viewer\"]");
        auto const clicked = ombrix::e2e::page_snapshot_when(*app, focus_seen, "seen.logFocused && !seen.ring", 10);
        EXPECT_TRUE(clicked) << clicked.value.dump(2);
    }
    app->stop();
}

// Runs a command through the workbench: the text as the address gives it, Run, and what the
// status line and the log show once the run has ended.
nlohmann::json run_through_page(AppSession& app, std::string const& command)
{
    app.execute("location.hash = '#/?commandText=' + encodeURIComponent(arguments[0]); return null;",
        nlohmann::json::array({ command }));
    EXPECT_TRUE(page_waits_for(app,
        "document.querySelector('[data-slot=\"command-input\"]')?.value === " + nlohmann::json(command).dump()
            + " && !location.hash.includes('commandText')"));
    auto const inputs = app.execute("return document.querySelector('[data-slot=\"input-line\"]')?.textContent ?? '';");
    app.execute("document.querySelector('[data-slot=\"run-command\"]').click(); return null;");
    auto const ended = ombrix::e2e::page_snapshot_when(app, run_seen(), run_ended);
    EXPECT_TRUE(ended) << command << "\n" << ended.value.dump(2);
    auto seen = ended.value;
    seen["inputs"] = inputs;
    // The log's text, and apart what else it showed, for a failure to say.
    seen["lines"] = seen["log"].value("lines", 0);
    seen["log"] = seen["log"].value("text", "");
    return seen;
}

std::size_t count_of(std::string_view text, std::string_view part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// The program on a home of the test's own, its settings in the home's config folder.
std::unique_ptr<AppSession> start_at_home(fs::path const& home)
{
    fs::create_directories(home / "config");
    return AppSession::start({ .env = { { "HOME", home.string() }, { "XDG_CONFIG_HOME", (home / "config").string() } },
        .home = home });
}

void wait_until_ready(AppSession& app)
{
    ASSERT_TRUE(page_waits_for(app, "document.querySelector('[data-page=\"home\"]')"));
    ASSERT_TRUE(page_waits_for(app, badge_ready, 120)) << "the workbench never became ready";
}

// A profile that never had a download folder; commands as FFmpeg reads them and as a manual
// prints them; an output over the input refused with the input left whole.
TEST(Workbench, ACommandIsReadAsFfmpegReadsItAndWritesOverNoInput)
{
    if (run_shell("command -v ffmpeg >/dev/null") != 0)
        GTEST_SKIP() << "Debian's ffmpeg is not installed";
    ombrix::tests::TempDir const temp { "ombrix-e2e-commands" };
    fs::path const& home = temp.path();
    fs::path const downloads = home / "Downloads";
    fs::path const tone = home / "tone.wav";
    ASSERT_EQ(run_shell("ffmpeg -hide_banner -loglevel error -f lavfi -i sine=frequency=440:duration=1 -y '" + tone.string() + "'"), 0);

    auto app = start_at_home(home);
    ASSERT_NO_FATAL_FAILURE(wait_until_ready(*app));
    ASSERT_FALSE(fs::exists(downloads));

    // The default command, on the input made here: the default folder is made for it.
    auto ran = run_through_page(*app, "ffmpeg -i " + tone.string() + " -vn -c:a libmp3lame -q:a 2 output.mp3");
    EXPECT_EQ(ran["kind"], "success") << ran["status"];
    EXPECT_TRUE(fs::is_directory(downloads));
    EXPECT_GT(fs::file_size(downloads / "output.mp3"), 0u);

    // Pasted from a manual, one option a line: one transcode, to the output written.
    ran = run_through_page(*app, "ffmpeg -hide_banner -y -i " + tone.string() + " \\\n  -c:a libmp3lame \\\n  continued.mp3");
    EXPECT_EQ(ran["kind"], "success") << ran["status"];
    EXPECT_EQ(count_of(ran["log"].get<std::string>(), "Output #"), 1u) << ran["lines"] << " lines:\n" << ran["log"];
    EXPECT_TRUE(fs::exists(downloads / "continued.mp3"));

    // Run as the tokeniser reads them, where a shell would read a bracket, a "$", an apostrophe or
    // an inch mark (two of which it would pair into one word): no shell is there. A no-break space
    // separates words as a blank does.
    fs::path const apostrophe = home / "it's.wav";
    ASSERT_EQ(run_shell("cp '" + tone.string() + "' \"" + apostrophe.string() + "\""), 0);
    for (auto const& [command, input, made] : std::vector<std::tuple<std::string, std::string, std::string>> {
             { "ffmpeg -y -i " + apostrophe.string() + " -t 0.3 -metadata artist=O'Brien out.wav", apostrophe.string(), "out.wav" },
             { "ffmpeg -y -i " + tone.string() + " -metadata title=Don't 6\"screen.wav", tone.string(), "6\"screen.wav" },
             { "ffmpeg -y -i " + tone.string() + " -filter_complex \"[0:a]asplit[a][b];[a]anull[c];[b]anull[d]\" -map [c] c.wav -map [d] d.wav", tone.string(), "d.wav" },
             { "ffmpeg -y -f lavfi -i testsrc=d=1:s=66x50 -vf scale=trunc(iw/4)*2:-2 my(1).mp4", "testsrc=d=1:s=66x50", "my(1).mp4" },
             { "ffmpeg -y -i " + tone.string() + " -metadata \"comment=costs $5 off\" costs.wav", tone.string(), "costs.wav" },
             { "ffmpeg\u00a0-y -i " + tone.string() + "\u3000spaced.wav", tone.string(), "spaced.wav" },
         }) {
        SCOPED_TRACE(command);
        ran = run_through_page(*app, command);
        EXPECT_EQ(ran["kind"], "success") << ran["status"];
        EXPECT_GT(fs::file_size(downloads / made), 0u);
        // The Input line shows the input as read.
        EXPECT_NE(ran["inputs"].get<std::string>().find(input), std::string::npos) << ran["inputs"];
    }

    // Options that take no value leave the input an input.
    ran = run_through_page(*app, "ffmpeg -benchmark -i " + tone.string() + " -c:a libmp3lame benchmark.mp3");
    EXPECT_EQ(ran["kind"], "success") << ran["status"];
    EXPECT_NE(ran["inputs"].get<std::string>().find(tone.string()), std::string::npos) << ran["inputs"];
    EXPECT_TRUE(fs::exists(downloads / "benchmark.mp3"));
    ran = run_through_page(*app, "ffmpeg -nostats -i " + tone.string() + " -filter_complex ebur128 -f null -");
    EXPECT_EQ(ran["kind"], "success") << ran["status"];
    EXPECT_NE(ran["log"].get<std::string>().find("Integrated loudness"), std::string::npos)
        << ran["lines"] << " lines:\n" << ran["log"];

    // The null device stays the device.
    ran = run_through_page(*app, "ffmpeg -y -i " + tone.string() + " -f wav /dev/null");
    EXPECT_EQ(ran["kind"], "success") << ran["status"];
    EXPECT_FALSE(fs::exists(downloads / "null"));

    // A two-pass recipe as typed: the first pass names no output file and still runs in the
    // output folder, where the second finds its log; nothing lands where the program runs.
    ASSERT_EQ(run_shell("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=duration=1:size=64x48:rate=10 -y '"
                  + (downloads / "clip.mp4").string() + "'"),
        0);
    fs::remove(fs::current_path() / "ffmpeg2pass-0.log");
    for (auto const* command : { "ffmpeg -y -i clip.mp4 -c:v mpeg4 -b:v 100k -pass 1 -an -f null /dev/null",
             "ffmpeg -y -i clip.mp4 -c:v mpeg4 -b:v 100k -pass 2 two-pass.mp4", "ffmpeg -i clip.mp4 -f null -" }) {
        SCOPED_TRACE(command);
        ran = run_through_page(*app, command);
        EXPECT_EQ(ran["kind"], "success") << ran["status"] << "\n" << ran["log"];
    }
    EXPECT_GT(fs::file_size(downloads / "ffmpeg2pass-0.log"), 0u);
    EXPECT_GT(fs::file_size(downloads / "two-pass.mp4"), 0u);
    EXPECT_FALSE(fs::exists(fs::current_path() / "ffmpeg2pass-0.log"));

    // FFmpeg's own check compares texts: the middle output, named relative to the folder the
    // run uses, is the input named in full.
    fs::path const victim = downloads / "victim.mp4";
    ASSERT_EQ(run_shell("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=duration=2:size=64x48:rate=10 -f lavfi -i "
                        "sine=duration=2 -c:v mpeg4 -c:a aac -shortest -y '"
                  + victim.string() + "'"),
        0);
    auto const before = ombrix::tests::read_bytes(victim);
    for (auto const look : ombrix::e2e::looks) {
        std::string const name = look.name();
        SCOPED_TRACE(name);
        ASSERT_TRUE(ombrix::e2e::show_in(*app, look, "/"));
        ASSERT_TRUE(page_waits_for(*app, std::string(badge_ready) + " && " + look.themed()));
        ran = run_through_page(*app, "ffmpeg -y -i " + victim.string()
                + " -map 0:a -c copy a.m4a -map 0:a -c copy -t 0.5 victim.mp4 -map 0:v -c copy b.mp4");
        EXPECT_EQ(ran["kind"], "error");
        EXPECT_EQ(ran["status"], "the output " + victim.string() + " is the same file as the input " + victim.string() + ": it would be overwritten");
        EXPECT_EQ(ombrix::tests::read_bytes(victim), before);
        EXPECT_FALSE(fs::exists(downloads / "a.m4a"));
        app->screenshot("workbench-refused-" + name);

        // Text pasted from a terminal: refused before anything starts, naming the word.
        std::string const piped = "ffmpeg -i " + tone.string() + " -f wav - | lame - piped.mp3";
        app->execute("location.hash = '#/?commandText=' + encodeURIComponent(arguments[0]); return null;",
            nlohmann::json::array({ piped }));
        ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-slot=\"command-input\"]')?.value === "
                + nlohmann::json(piped).dump() + " && !location.hash.includes('commandText')"));
        app->execute("document.querySelector('[data-slot=\"run-command\"]').click(); return null;");
        auto const shell = ombrix::e2e::page_snapshot_when(*app,
            std::string("({ kind: ") + status_kind + ", status: document.querySelector('[data-slot=\"status-line\"]')?.textContent })",
            "seen.kind === 'warning'");
        ASSERT_TRUE(shell) << shell.value.dump(2);
        EXPECT_NE(shell.value["status"].get<std::string>().find("|"), std::string::npos) << shell.value["status"];
        EXPECT_FALSE(fs::exists(downloads / "piped.mp3"));
        EXPECT_FALSE(fs::exists(downloads / "|"));
        app->screenshot("workbench-shell-text-" + name);

        // A quote glued inside a word: the message names the whole word and the form that says it.
        std::string const glued = "ffmpeg -i " + tone.string() + " -metadata title=\"Tom & Jerry\" glued.wav";
        app->execute("location.hash = '#/?commandText=' + encodeURIComponent(arguments[0]); return null;",
            nlohmann::json::array({ glued }));
        ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-slot=\"command-input\"]')?.value === "
                + nlohmann::json(glued).dump() + " && !location.hash.includes('commandText')"));
        app->execute("document.querySelector('[data-slot=\"run-command\"]').click(); return null;");
        auto const quoted = ombrix::e2e::page_snapshot_when(*app,
            std::string("({ kind: ") + status_kind + ", status: document.querySelector('[data-slot=\"status-line\"]')?.textContent })",
            "seen.kind === 'warning' && seen.status.includes('Tom & Jerry')");
        ASSERT_TRUE(quoted) << quoted.value.dump(2);
        EXPECT_NE(quoted.value["status"].get<std::string>().find("title=\"Tom & Jerry\""), std::string::npos) << quoted.value["status"];
        EXPECT_NE(quoted.value["status"].get<std::string>().find("\"title=Tom & Jerry\""), std::string::npos) << quoted.value["status"];
        EXPECT_FALSE(fs::exists(downloads / "glued.wav"));
        EXPECT_FALSE(fs::exists(downloads / "&"));
        app->screenshot("workbench-glued-quote-" + name);
    }
    app->stop();
}

// The files under a folder with their bytes, by their names there.
std::map<std::string, std::string> files_in(fs::path const& folder)
{
    std::map<std::string, std::string> files;
    for (auto const& entry : fs::recursive_directory_iterator(folder))
        files[fs::relative(entry.path(), folder).string()] = entry.is_regular_file() ? ombrix::tests::read_bytes(entry.path()) : "/";
    return files;
}

// Puts the command into the text area as the address gives it.
void show_command(AppSession& app, std::string const& command)
{
    app.execute("location.hash = '#/?commandText=' + encodeURIComponent(arguments[0]); return null;", nlohmann::json::array({ command }));
    ASSERT_TRUE(page_waits_for(app,
        "document.querySelector('[data-slot=\"command-input\"]')?.value === " + nlohmann::json(command).dump()
            + " && !location.hash.includes('commandText')"));
}

// Presses "Select Output Folder" and picks the folder in the real chooser, typed into its
// location entry.
void pick_output_folder(AppSession& app, fs::path const& folder)
{
    using ombrix::e2e::xdotool;
    app.execute("document.querySelector('[data-slot=\"select-output\"]').click(); return null;");
    // Keys reach the chooser only once it is on screen and has the focus.
    ASSERT_EQ(xdotool({ "search", "--sync", "--onlyvisible", "--name", "^Open Folder$" }), 0) << "the chooser did not appear";
    ASSERT_EQ(xdotool({ "search", "--onlyvisible", "--name", "^Open Folder$", "windowfocus", "--sync" }), 0) << "the chooser did not take the focus";
    // It opens on the recent files, where a typed folder cannot be picked: to the home first.
    xdotool({ "key", "--delay", "50", "alt+Home", "ctrl+l" });
    xdotool({ "type", "--delay", "20", folder.string() + "/" });
    // The entry offers the folder's only sub-folder, selected, after what was typed: gone with
    // Delete. The chooser may first open the folder typed, and picks it on the next Return.
    xdotool({ "key", "Delete" });
    std::string const reached
        = "document.querySelector('[data-slot=\"output-folder-line\"]')?.textContent.includes(" + nlohmann::json(folder.string()).dump() + ")";
    bool picked = false;
    for (int press = 0; press < 3 && !picked; ++press) {
        // Only to the chooser: a Return on the page would press its focused button again.
        xdotool({ "search", "--onlyvisible", "--name", "^Open Folder$", "windowfocus", "--sync", "key", "Return" });
        picked = page_waits_for(app, reached, 10);
    }
    ASSERT_TRUE(picked) << "the pick did not reach the page";
}

// A pick of the output folder: on refused text it rewrites nothing and nothing runs; on a
// command that reads beside its output, what it reads stays the file in the picked folder.
TEST(Workbench, APickOfTheOutputFolderRewritesNoRefusedTextAndKeepsWhatTheCommandReads)
{
    if (run_shell("command -v ffmpeg >/dev/null") != 0)
        GTEST_SKIP() << "Debian's ffmpeg is not installed";
    ombrix::tests::TempDir const temp { "ombrix-e2e-pick" };
    fs::path const& home = temp.path();
    fs::path const picked = home / "picked";
    fs::create_directories(picked / "hls");
    ASSERT_EQ(run_shell("cd '" + picked.string() + "' && ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=d=2:s=64x48:r=10 "
                  "-c:v mpeg4 in.nut && ffmpeg -hide_banner -loglevel error -i in.nut -c copy out.mkv"), 0);
    auto const before = files_in(picked);

    auto app = start_at_home(home);
    ASSERT_NO_FATAL_FAILURE(wait_until_ready(*app));

    // Shell text: the pick gives it back as it is, saying why, and Run starts nothing.
    std::string const shell = "ffmpeg -y -i in.nut -c copy out.mkv > log.txt";
    ASSERT_NO_FATAL_FAILURE(show_command(*app, shell));
    ASSERT_NO_FATAL_FAILURE(pick_output_folder(*app, picked));
    auto const toast = ombrix::e2e::page_snapshot_when(*app,
        "[...document.querySelectorAll('[data-sonner-toast]')].map((t) => t.textContent).join('\\n')", "seen.includes('log.txt') || seen.includes('>')");
    EXPECT_TRUE(toast) << toast.value;
    EXPECT_NE(toast.value.get<std::string>().find("shell redirection"), std::string::npos) << toast.value;
    app->screenshot("workbench-pick-refused");
    EXPECT_EQ(app->execute("return document.querySelector('[data-slot=\"command-input\"]').value;"), shell);
    app->execute("document.querySelector('[data-slot=\"run-command\"]').click(); return null;");
    auto const refused = ombrix::e2e::page_snapshot_when(*app,
        std::string("({ kind: ") + status_kind + ", status: document.querySelector('[data-slot=\"status-line\"]')?.textContent })",
        "seen.kind === 'warning'");
    ASSERT_TRUE(refused) << refused.value.dump(2);
    EXPECT_NE(refused.value["status"].get<std::string>().find("\u201c>\u201d"), std::string::npos) << refused.value["status"];
    EXPECT_EQ(files_in(picked), before);

    // Reads beside a playlist written into a sub-folder: the input is the one in the folder.
    std::string const hls = "ffmpeg -y -i in.nut -hls_segment_filename 'hls/file%03d.ts' hls/out.m3u8";
    ASSERT_NO_FATAL_FAILURE(show_command(*app, hls));
    app->execute("document.querySelectorAll('[data-sonner-toast]').forEach((t) => t.remove()); return null;");
    ASSERT_NO_FATAL_FAILURE(pick_output_folder(*app, picked));
    std::string const whole = "ffmpeg -y -i " + (picked / "in.nut").string() + " -hls_segment_filename " + (picked / "hls/file%03d.ts").string()
        + " " + (picked / "hls/out.m3u8").string();
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-slot=\"command-input\"]').value === " + nlohmann::json(whole).dump()))
        << app->execute("return document.querySelector('[data-slot=\"command-input\"]').value;");
    app->execute("document.querySelector('[data-slot=\"run-command\"]').click(); return null;");
    auto const ended = ombrix::e2e::page_snapshot_when(*app, run_seen(), run_ended);
    ASSERT_TRUE(ended) << ended.value.dump(2);
    EXPECT_EQ(ended.value["kind"], "success") << ended.value.dump(2);
    EXPECT_GT(fs::file_size(picked / "hls/out.m3u8"), 0u);
    EXPECT_GT(fs::file_size(picked / "hls/file000.ts"), 0u);
    EXPECT_EQ(ombrix::tests::read_bytes(picked / "in.nut"), before.at("in.nut"));
    app->stop();
}

// FFmpeg redraws its progress after a carriage return: the log shows each state in place, so
// while a 12 s encode runs one row's frame count moves, and the run leaves one progress row.
TEST(Workbench, TheLogShowsFfmpegsProgressInPlaceWhileItRuns)
{
    if (run_shell("command -v ffmpeg >/dev/null") != 0)
        GTEST_SKIP() << "Debian's ffmpeg is not installed";
    ombrix::tests::TempDir const temp { "ombrix-e2e-progress" };
    auto app = start_at_home(temp.path());
    ASSERT_NO_FATAL_FAILURE(wait_until_ready(*app));

    std::string const command = "ffmpeg -hide_banner -y -re -f lavfi -i testsrc=duration=12:size=64x48:rate=25 -c:v mpeg4 progress.mkv";
    app->execute("location.hash = '#/?commandText=' + encodeURIComponent(arguments[0]); return null;",
        nlohmann::json::array({ command }));
    ASSERT_TRUE(page_waits_for(*app,
        "document.querySelector('[data-slot=\"command-input\"]')?.value === " + nlohmann::json(command).dump()
            + " && !location.hash.includes('commandText')"));
    app->execute("document.querySelector('[data-slot=\"run-command\"]').click(); return null;");

    // The rows that hold a frame count, and the count of the last of them.
    constexpr char const* progress = R"JS((() => {
        const rows = [...document.querySelectorAll('[data-slot="log-text"]')].map((row) => row.textContent)
            .filter((text) => /frame= *[0-9]+/.test(text));
        const last = rows.at(-1)?.match(/frame= *([0-9]+)/);
        return { kind: document.querySelector('[data-slot="status-line"]')?.dataset.kind, rows: rows.length,
            frame: last ? Number(last[1]) : 0, longest: Math.max(0, ...rows.map((row) => row.length)) };
    })())JS";
    auto const first = ombrix::e2e::page_snapshot_when(*app, progress, "seen.kind === 'progress' && seen.frame > 0", 30);
    ASSERT_TRUE(first) << first.value.dump(2);
    auto const frame = first.value["frame"].get<int>();
    auto const later = ombrix::e2e::page_snapshot_when(*app, progress,
        "seen.kind === 'progress' && seen.frame >= " + std::to_string(frame + 25), 30);
    ASSERT_TRUE(later) << later.value.dump(2);
    EXPECT_EQ(first.value["rows"], 1) << first.value.dump(2);
    EXPECT_EQ(later.value["rows"], 1) << later.value.dump(2);
    app->screenshot("workbench-progress");

    auto const ended = ombrix::e2e::page_snapshot_when(*app, progress, "seen.kind === 'success' || seen.kind === 'error'", 60);
    ASSERT_TRUE(ended) << ended.value.dump(2);
    EXPECT_EQ(ended.value["kind"], "success") << ended.value.dump(2);
    // One row with the last state (300 frames), as short as one state.
    EXPECT_EQ(ended.value["rows"], 1) << ended.value.dump(2);
    EXPECT_EQ(ended.value["frame"], 300) << ended.value.dump(2);
    EXPECT_LT(ended.value["longest"].get<int>(), 200) << ended.value.dump(2);
    app->stop();
}

}

// A dropped file whose name is no text is refused by a warning that names it: a Hebrew name
// stays inside its own isolate, so the sentence around it keeps the page's direction (the
// sentence's first word stays at its start) in each language and theme.
TEST(Workbench, ADropWarningKeepsARightToLeftNameInsideItsSentence)
{
    using nlohmann::json;
    auto app = AppSession::start();
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-page=\"home\"]')"));
    std::string const name = "\u05E9\u05DC\u05D5\u05DD-\u05E2\u05D5\u05DC\u05DD\uFFFD.mp4";
    for (auto const look : ombrix::e2e::looks) {
        SCOPED_TRACE(look.name());
        ASSERT_TRUE(ombrix::e2e::show_in(*app, look, "/"));
        ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-slot=\"command-input\"]') && " + look.themed()));
        // The shell's drop, at the middle of the command field in its physical pixels, again
        // at each poll until the page, listening since its load, has answered it.
        auto const warned = ombrix::e2e::page_snapshot_when(*app, R"JS(await (async () => {
            const find = () => [...document.querySelectorAll('[data-sonner-toast][data-type="warning"]')].find((t) => t.querySelector('[data-slot="outside-sentence"]'));
            if (!find()) {
                const rect = document.querySelector('[data-slot="command-input"]').getBoundingClientRect();
                const scale = window.devicePixelRatio || 1;
                const position = { x: (rect.left + rect.width / 2) * scale, y: (rect.top + rect.height / 2) * scale };
                const payload = { paths: [], unreadable: [)JS" + json(name).dump() + R"JS(], position };
                await window.__OMBRIX_IPC__.invoke('emit_from_worker', { event: 'drag-drop://drop', payload });
            }
            const toast = find();
            const sentence = toast?.querySelector('[data-slot="outside-sentence"]');
            const name = sentence?.querySelector('bdi');
            return sentence ? { text: sentence.textContent, direction: getComputedStyle(sentence).direction, name: name?.textContent ?? null,
                                isolates: sentence.querySelectorAll('bdi').length,
                                settled: document.getAnimations().every((a) => a.playState !== 'running') } : null;
        })())JS",
            "seen !== null && seen.settled");
        ASSERT_TRUE(warned) << warned.value;
        EXPECT_EQ(warned.value["direction"], "ltr") << warned.value;
        EXPECT_EQ(warned.value["isolates"], 1) << warned.value;
        EXPECT_NE(warned.value["name"].get<std::string>().find("\u05E9\u05DC\u05D5\u05DD"), std::string::npos) << warned.value;
        // The isolate holds the name alone (one around the whole sentence turned it around).
        EXPECT_EQ(warned.value["name"].get<std::string>().find(look.text("not", "\u6587\u4EF6\u540D")), std::string::npos) << warned.value;
        // The sentence opens with its own words, not with a piece of the name.
        EXPECT_TRUE(warned.value["text"].get<std::string>().starts_with(look.text("\u201C", "\u672A\u6DFB\u52A0"))) << warned.value;
        app->screenshot("workbench-drop-rtl-name-" + look.name());
    }
    app->stop();
}
