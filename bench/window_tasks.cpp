// Tasks flooding the real window (run under Xvfb):
//   xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- build/bench/bench_window_tasks
// - 1,000,000 short lines (the output of `seq 1 1000000`) as a task: to a bare listener of the
//   page, and through the workbench with its log viewer on screen, beside `xterm -e cat` of
//   the same file (five runs: xterm's own time swings by nearly 2x, its median is what the
//   workbench is set against) and `cat` to /dev/null in the same run. The page counts the
//   lines, so nothing dropped shows as lines == 1,000,000, and measures its longest gap
//   between animation frames while they arrive.
// - 30 s of `yes` through the workbench: the peak resident memory of the program's processes
//   (the application and its web processes) over what they held before, and how long after
//   `yes` is killed its final event reaches the page.
// The workbench runs a stand-in `ffmpeg` on PATH that answers -version and is given its file
// as FFmpeg is, `ffmpeg -i FILE -f null -` (an input and no output file, so a run that ends
// well is a finished task): it prints the file to its standard output, or runs it when it is
// a program. xterm is installed by `scripts/install-deps --bench`.
// OMBRIX_BENCH_BEFORE_APP names the test build of another version: its window benchmarks
// follow in the same run, with the suffix _Before.

#include "platform/process.hpp"
#include "tests/support/process_tree.hpp"
#include "tests/support/shell_page.hpp"
#include "tests/support/webdriver.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using ombrix::e2e::AppSession;
using ombrix::e2e::page_waits_for;
namespace platform = ombrix::platform;
namespace fs = std::filesystem;
using ombrix::e2e::comm_of;
using ombrix::e2e::descends_from_us;

constexpr int line_count = 1'000'000;

struct Fixture {
    fs::path dir, file, tools;
    Fixture()
    {
        std::string pattern = "/tmp/ombrix-bench-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp");
        dir = pattern;
        file = dir / "lines.txt";
        auto made = platform::run_to_completion(
            { .program = "/bin/sh", .args = { "-c", "seq 1 " + std::to_string(line_count) + " > '" + file.string() + "'" } });
        if (!made || !made->status.success())
            throw std::runtime_error("seq failed");
        tools = dir / "tools";
        fs::create_directories(tools);
        std::ofstream(tools / "ffmpeg") << "#!/bin/sh\n"
                                           "if [ \"$1\" = -version ]; then echo 'ffmpeg version 6.0-bench Copyright'; exit 0; fi\n"
                                           "while [ $# -gt 0 ]; do [ \"$1\" = -i ] && input=$2; shift; done\n"
                                           "[ -x \"$input\" ] && exec \"$input\"\n"
                                           "exec cat \"$input\"\n";
        fs::permissions(tools / "ffmpeg", fs::perms::owner_all);
    }
    ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

// The build whose window the running benchmark drives; empty is this one.
fs::path driven_binary;

AppSession& session()
{
    static std::unique_ptr<AppSession> app;
    static fs::path started_for;
    if (app && started_for != driven_binary)
        app.reset();
    if (!app) {
        auto& f = fixture();
        char const* path = std::getenv("PATH");
        started_for = driven_binary;
        ombrix::e2e::AppOptions options;
        options.binary = driven_binary;
        options.env = { { "WEBKIT_DISABLE_COMPOSITING_MODE", "1" },
            { "PATH", f.tools.string() + ":" + (path ? path : "/usr/bin:/bin") } };
        options.script_timeout = std::chrono::seconds(300);
        app = AppSession::start(std::move(options));
        if (!ombrix::e2e::page_frames_steady(*app))
            throw std::runtime_error("the page never came to rest");
    }
    return *app;
}

double elapsed_ms_of(std::string const& command)
{
    auto const start = std::chrono::steady_clock::now();
    auto run = platform::run_to_completion({ .program = "/bin/sh", .args = { "-c", command } });
    if (!run || !run->status.success())
        return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_CatToDevNull(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        auto const ms = elapsed_ms_of("cat '" + f.file.string() + "' > /dev/null");
        if (ms < 0)
            state.SkipWithError("cat failed");
        state.SetIterationTime(ms / 1000.0);
    }
}
BENCHMARK(BM_CatToDevNull)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The terminal's time to show the same lines; it closes when cat is done. Its time swings
// from run to run, so the row is the median of five, with the fastest and slowest beside it.
double xterm_median_ms = 0;

void BM_XtermCat1M(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        std::vector<double> runs;
        for (int i = 0; i < 5; ++i) {
            auto const ms = elapsed_ms_of("xterm -geometry 120x40 -e cat '" + f.file.string() + "'");
            if (ms < 0)
                break;
            runs.push_back(ms);
        }
        if (runs.size() < 5) {
            state.SkipWithError("xterm failed (is it installed, is there a display?)");
            break;
        }
        std::ranges::sort(runs);
        xterm_median_ms = runs[2];
        state.SetIterationTime(xterm_median_ms / 1000.0);
        state.counters["fastest_ms"] = runs.front();
        state.counters["slowest_ms"] = runs.back();
    }
}
BENCHMARK(BM_XtermCat1M)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Counts the task's log lines and the longest gap between animation frames; resolves with
// them once the final event has come and every line with it.
constexpr std::string_view watch_task = R"JS(
    const [taskId] = args;
    const ipc = window.__OMBRIX_IPC__;
    const watch = { lines: 0, longestGap: 0, frames: 0, outcome: null, finalAt: 0 };
    let done;
    watch.finished = new Promise((r) => (done = r));
    const mine = (p) => taskId === "*" ? p.task_id.startsWith("cli-") : p.task_id === taskId;
    const onLog = ipc.transformCallback((e) => { if (mine(e.payload) && e.payload.stream === "stdout") watch.lines++; });
    const onEvent = ipc.transformCallback((e) => {
        const p = e.payload;
        if (mine(p) && (p.event_type === "complete" || p.event_type === "error")) {
            watch.finalAt = Date.now();
            watch.outcome = p.event_type;
            done();
        }
    });
    watch.logId = await ipc.invoke("plugin:event|listen", { event: "media_task_log", target: { kind: "Any" }, handler: onLog });
    watch.eventId = await ipc.invoke("plugin:event|listen", { event: "media_task_event", target: { kind: "Any" }, handler: onEvent });
    let last = performance.now();
    watch.running = true;
    const tick = (now) => {
        watch.longestGap = Math.max(watch.longestGap, now - last); last = now; watch.frames++;
        if (watch.running) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    watch.release = async () => {
        watch.running = false;
        await ipc.invoke("plugin:event|unlisten", { event: "media_task_log", eventId: watch.logId });
        await ipc.invoke("plugin:event|unlisten", { event: "media_task_event", eventId: watch.eventId });
    };
    window.__benchWatch = watch;
    return null;
)JS";

constexpr std::string_view relay = R"JS(
    const [taskId, command, file, expected] = args;
    const ipc = window.__OMBRIX_IPC__;
    const watch = window.__benchWatch;
    const start = performance.now();
    await ipc.invoke("cli_task_submit", { tasks: [{ task_id: taskId, task_type: "ffmpeg", command, args: ["-i", file, "-f", "null", "-"] }] });
    await watch.finished;
    // The final event follows every log line; wait until the page has seen them all too.
    while (watch.lines < expected && performance.now() - start < 240000) await new Promise((r) => setTimeout(r, 10));
    const elapsed = performance.now() - start;
    await watch.release();
    return { elapsed, longestGap: watch.longestGap, frames: watch.frames, lines: watch.lines - 1, outcome: watch.outcome };
)JS";

void BM_WindowTaskRelay1M(benchmark::State& state)
{
    auto& f = fixture();
    auto& app = session();
    int n = 0;
    for (auto _ : state) {
        auto const id = "bench-" + std::to_string(n++);
        app.run_async(watch_task, { id });
        auto result = app.run_async(relay, { id, (f.tools / "ffmpeg").string(), f.file.string(), line_count + 1 });
        state.SetIterationTime(result["elapsed"].get<double>() / 1000.0);
        state.counters["lines"] = result["lines"].get<double>();
        state.counters["longest_frame_gap_ms"] = result["longestGap"].get<double>();
        state.counters["frames"] = result["frames"].get<double>();
        if (result["lines"].get<int>() != line_count || result["outcome"] != "complete")
            state.SkipWithError("lines were dropped or the task failed");
    }
}

// The workbench ready to run the command text.
void open_workbench(AppSession& app, std::string const& command)
{
    app.execute("location.hash = '#/?commandText=' + encodeURIComponent(arguments[0]); return null;",
        nlohmann::json::array({ command }));
    if (!page_waits_for(app,
            "document.querySelector('[data-slot=\"runtime-badge\"]')?.dataset.stage === 'ready'"
            " && document.querySelector('[data-slot=\"command-input\"]')?.value === "
                + nlohmann::json(command).dump() + " && !location.hash.includes('commandText')",
            120))
        throw std::runtime_error("the workbench never became ready");
}

constexpr std::string_view workbench_run = R"JS(
    const [expected, lastLine] = args;
    const watch = window.__benchWatch;
    const viewer = () => document.querySelector('[data-slot="log-viewer"]');
    const start = performance.now();
    document.querySelector('[data-slot="run-command"]').click();
    await watch.finished;
    // Done once the viewer shows the last line.
    while (!viewer().innerText.includes(lastLine) && performance.now() - start < 240000)
        await new Promise((r) => requestAnimationFrame(r));
    const elapsed = performance.now() - start;
    await watch.release();
    return { elapsed, longestGap: watch.longestGap, frames: watch.frames, lines: watch.lines, outcome: watch.outcome,
        shown: viewer().innerText.includes(lastLine) };
)JS";

void BM_WorkbenchLog1M(benchmark::State& state)
{
    auto& f = fixture();
    auto& app = session();
    open_workbench(app, "ffmpeg -i " + f.file.string() + " -f null -");
    for (auto _ : state) {
        app.run_async(watch_task, { "*" });
        auto result = app.run_async(workbench_run, { line_count, "[stdout] " + std::to_string(line_count) });
        state.SetIterationTime(result["elapsed"].get<double>() / 1000.0);
        // The runner's own first line is on stdout too.
        state.counters["lines"] = result["lines"].get<double>() - 1;
        state.counters["longest_frame_gap_ms"] = result["longestGap"].get<double>();
        state.counters["frames"] = result["frames"].get<double>();
        if (xterm_median_ms > 0)
            state.counters["x_xterm_median"] = result["elapsed"].get<double>() / xterm_median_ms;
        if (result["lines"].get<int>() - 1 != line_count || result["outcome"] != "complete" || !result["shown"].get<bool>())
            state.SkipWithError("lines were dropped, not shown, or the task failed");
    }
}

struct Processes {
    std::vector<pid_t> program; // the application and its web processes
    pid_t yes = 0;
};

Processes scan()
{
    Processes found;
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto const name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t const pid = std::stoi(name);
        auto const comm = comm_of(pid);
        bool const ours = comm.starts_with("ombrix") || (comm.starts_with("WebKit") && comm != "WebKitWebDriver");
        if ((!ours && comm != "yes") || !descends_from_us(pid))
            continue;
        if (comm == "yes")
            found.yes = pid;
        else
            found.program.push_back(pid);
    }
    return found;
}

double rss_mb(std::vector<pid_t> const& pids)
{
    double total = 0;
    for (auto pid : pids) {
        std::ifstream in(fmt::format("/proc/{}/statm", pid));
        long size = 0, resident = 0;
        if (in >> size >> resident)
            total += double(resident) * double(::sysconf(_SC_PAGESIZE)) / 1e6;
    }
    return total;
}

constexpr double growth_cap_mb = 1500;

void BM_WorkbenchYes30s(benchmark::State& state)
{
    auto& app = session();
    open_workbench(app, "ffmpeg -i /usr/bin/yes -f null -");
    for (auto _ : state) {
        app.run_async(watch_task, { "*" });
        double const before = rss_mb(scan().program);
        app.execute("document.querySelector('[data-slot=\"run-command\"]').click(); return null;");
        double peak = before;
        pid_t yes = 0;
        auto const started = std::chrono::steady_clock::now();
        auto const until = started + std::chrono::seconds(30);
        // The machine is shared: a program without a bound is stopped early.
        while (std::chrono::steady_clock::now() < until && peak - before < growth_cap_mb) {
            auto const now = scan();
            yes = now.yes ? now.yes : yes;
            peak = std::max(peak, rss_mb(now.program));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        double const ran_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (yes == 0) {
            state.SkipWithError("yes never ran");
            break;
        }
        auto const killed_at = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        ::kill(yes, SIGKILL);
        auto result = app.run_async(R"JS(
            const watch = window.__benchWatch;
            const timeout = new Promise((r) => setTimeout(r, 200000));
            await Promise.race([watch.finished, timeout]);
            await watch.release();
            return { finalAt: watch.finalAt, lines: watch.lines, outcome: watch.outcome, longestGap: watch.longestGap };
        )JS");
        double const delay = result["finalAt"].get<double>() - double(killed_at);
        state.SetIterationTime(ran_s);
        state.counters["yes_ran_s"] = ran_s;
        state.counters["rss_before_MB"] = before;
        state.counters["rss_peak_MB"] = peak;
        state.counters["rss_growth_MB"] = peak - before;
        state.counters["final_event_after_kill_ms"] = result["finalAt"].get<double>() > 0 ? delay : -1;
        state.counters["lines"] = result["lines"].get<double>();
        state.counters["longest_frame_gap_ms"] = result["longestGap"].get<double>();
    }
}

// The window benchmarks, for this build and then for the one named to compare with.
int const window_benchmarks = [] {
    std::vector<std::pair<std::string, fs::path>> builds { { "", {} } };
    if (char const* before = std::getenv("OMBRIX_BENCH_BEFORE_APP"))
        builds.emplace_back("_Before", before);
    for (auto const& [suffix, binary] : builds) {
        for (auto const& [name, run] : { std::pair { "BM_WindowTaskRelay1M", &BM_WindowTaskRelay1M },
                 std::pair { "BM_WorkbenchLog1M", &BM_WorkbenchLog1M }, std::pair { "BM_WorkbenchYes30s", &BM_WorkbenchYes30s } }) {
            benchmark::RegisterBenchmark((name + suffix).c_str(), [binary, run](benchmark::State& state) {
                driven_binary = binary;
                run(state);
            })->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        }
    }
    return 0;
}();

}
