// One task relaying 1,000,000 short lines into the real window (run under Xvfb), against
// `cat` of the same output to /dev/null in the same run:
//   xvfb-run -a dbus-run-session -- build/bench/bench_window_tasks
// The page counts the task's log events, so nothing dropped shows as lines == 1,000,000,
// and measures its longest gap between animation frames while they arrive.

#include "platform/process.hpp"
#include "tests/support/webdriver.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace {

using ombrix::e2e::AppSession;
namespace platform = ombrix::platform;

constexpr int line_count = 1'000'000;

struct Lines {
    std::filesystem::path dir, file;
    Lines()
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
    }
    ~Lines() { std::filesystem::remove_all(dir); }
};

Lines& lines()
{
    static Lines instance;
    return instance;
}

AppSession& session()
{
    static std::unique_ptr<AppSession> app;
    if (!app) {
        app = AppSession::start({
            .env = { { "WEBKIT_DISABLE_COMPOSITING_MODE", "1" } },
            .script_timeout = std::chrono::seconds(300),
        });
    }
    return *app;
}

constexpr std::string_view relay = R"JS(
    const [taskId, file] = args;
    const ipc = window.__OMBRIX_IPC__;
    let lines = 0, done;
    const finished = new Promise((r) => (done = r));
    const onLog = ipc.transformCallback((e) => { if (e.payload.task_id === taskId && e.payload.stream === "stdout") lines++; });
    const onEvent = ipc.transformCallback((e) => {
        const p = e.payload;
        if (p.task_id === taskId && (p.event_type === "complete" || p.event_type === "error")) done(p.event_type);
    });
    const logId = await ipc.invoke("plugin:event|listen", { event: "media_task_log", target: { kind: "Any" }, handler: onLog });
    const eventId = await ipc.invoke("plugin:event|listen", { event: "media_task_event", target: { kind: "Any" }, handler: onEvent });
    let longestGap = 0, last = performance.now(), frames = 0, running = true;
    const tick = (now) => { longestGap = Math.max(longestGap, now - last); last = now; frames++; if (running) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    const start = performance.now();
    await ipc.invoke("cli_task_submit", { tasks: [{ task_id: taskId, task_type: "ffmpeg", command: "/bin/cat", args: [file] }] });
    const outcome = await finished;
    // The final event follows every log line; wait until the page has seen them all too.
    while (lines < 1000001 && performance.now() - start < 240000) await new Promise((r) => setTimeout(r, 10));
    const elapsed = performance.now() - start;
    running = false;
    await ipc.invoke("plugin:event|unlisten", { event: "media_task_log", eventId: logId });
    await ipc.invoke("plugin:event|unlisten", { event: "media_task_event", eventId });
    return { elapsed, longestGap, frames, lines: lines - 1, outcome };
)JS";

void BM_CatToDevNull(benchmark::State& state)
{
    auto& l = lines();
    for (auto _ : state) {
        auto run = platform::run_to_completion({ .program = "/bin/sh", .args = { "-c", "cat '" + l.file.string() + "' > /dev/null" } });
        if (!run || !run->status.success())
            state.SkipWithError("cat failed");
    }
}
BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WindowTaskRelay1M(benchmark::State& state)
{
    auto& l = lines();
    auto& app = session();
    int n = 0;
    for (auto _ : state) {
        auto result = app.run_async(relay, { "bench-" + std::to_string(n++), l.file.string() });
        state.SetIterationTime(result["elapsed"].get<double>() / 1000.0);
        state.counters["lines"] = result["lines"].get<double>();
        state.counters["longest_frame_gap_ms"] = result["longestGap"].get<double>();
        state.counters["frames"] = result["frames"].get<double>();
        if (result["lines"].get<int>() != line_count || result["outcome"] != "complete")
            state.SkipWithError("lines were dropped or the task failed");
    }
}
BENCHMARK(BM_WindowTaskRelay1M)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}
