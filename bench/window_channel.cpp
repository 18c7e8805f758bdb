// The command channel and the event channel in the real window (run under Xvfb):
//   xvfb-run -a dbus-run-session -- build/bench/bench_window_channel
// Times are measured inside the page; each iteration's time is the time of one operation.

#include "tests/support/shell_page.hpp"
#include "tests/support/webdriver.hpp"

#include <benchmark/benchmark.h>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace {

using ombrix::e2e::AppSession;

AppSession& session(std::string const& events = "batched")
{
    static std::map<std::string, std::unique_ptr<AppSession>> sessions;
    auto& slot = sessions[events];
    if (!slot) {
        // One application at a time: the other mode's window is closed first.
        for (auto& [mode, other] : sessions) {
            if (other && mode != events)
                other.reset();
        }
        // Xvfb has no GPU: composited rendering through the software GL stack draws a few
        // frames per second, the plain path some forty, which is what frame gaps should show.
        slot = AppSession::start({
            .env = { { "OMBRIX_E2E_EVENTS", events }, { "WEBKIT_DISABLE_COMPOSITING_MODE", "1" } },
            .script_timeout = std::chrono::seconds(120),
        });
        if (!ombrix::e2e::page_frames_steady(*slot))
            throw std::runtime_error("the page never came to rest");
    }
    return *slot;
}

// Command calls and raw echoes in alternating blocks in one page run, so that whatever else
// the machine does at the time (the application's own start-up work included) falls on both
// alike. Returns, per iteration, the time per call of each kind in microseconds.
constexpr std::string_view round_trips = R"JS(
    const [iterations, blocks, perBlock, inFlight] = args;
    const ipc = window.__OMBRIX_IPC__;
    const raw = window.webkit.messageHandlers.raw_echo;
    const calls = {
        command: (i) => ipc.invoke("echo", { n: i }),
        raw: (i) => raw.postMessage("{\"n\":" + i + "}"),
    };
    const block = async (kind) => {
        const call = calls[kind];
        const start = performance.now();
        for (let done = 0; done < perBlock; done += inFlight) {
            const batch = [];
            for (let j = 0; j < inFlight; j++) batch.push(call(done + j));
            await Promise.all(batch);
        }
        return performance.now() - start;
    };
    for (let i = 0; i < 5; i++) { await block("command"); await block("raw"); }
    const result = { command: [], raw: [] };
    for (let i = 0; i < iterations; i++) {
        const spent = { command: 0, raw: 0 };
        for (let b = 0; b < blocks; b++) {
            // Each kind goes first every other block.
            const order = b % 2 ? ["raw", "command"] : ["command", "raw"];
            for (const kind of order) spent[kind] += await block(kind);
        }
        for (const kind of ["command", "raw"]) result[kind].push(spent[kind] * 1000 / (blocks * perBlock));
    }
    return result;
)JS";

constexpr int iterations = 3;

// Both kinds are measured when the first of them runs; the second reads the same run.
nlohmann::json const& round_trip_times(int in_flight)
{
    static std::map<int, nlohmann::json> measured;
    auto& slot = measured[in_flight];
    if (slot.is_null()) {
        int const per_block = in_flight == 1 ? 200 : 2000;
        slot = session().run_async(round_trips, { iterations, 10, per_block, in_flight });
    }
    return slot;
}

void round_trip(benchmark::State& state, char const* kind)
{
    int const in_flight = int(state.range(0));
    auto const& times = round_trip_times(in_flight);
    auto const& ours = times[kind];
    std::size_t i = 0;
    for (auto _ : state)
        state.SetIterationTime(ours[i++ % ours.size()].get<double>() / 1e6);
    state.counters["in_flight"] = in_flight;
    if (std::string_view(kind) == "command") {
        double command = 0, raw = 0;
        for (std::size_t k = 0; k < ours.size(); ++k) {
            command += ours[k].get<double>();
            raw += times["raw"][k].get<double>();
        }
        state.counters["vs_raw"] = command / raw;
    }
}

void BM_Command(benchmark::State& state) { round_trip(state, "command"); }
void BM_RawEcho(benchmark::State& state) { round_trip(state, "raw"); }
BENCHMARK(BM_Command)->Arg(1)->Arg(100)->UseManualTime()->Iterations(iterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawEcho)->Arg(1)->Arg(100)->UseManualTime()->Iterations(iterations)->Unit(benchmark::kMicrosecond);

constexpr std::string_view event_flood = R"JS(
    const [count] = args;
    const ipc = window.__OMBRIX_IPC__;
    let received = 0;
    let resolveAll;
    const all = new Promise((r) => (resolveAll = r));
    const callback = ipc.transformCallback(() => { if (++received === count) resolveAll(); });
    const eventId = await ipc.invoke("plugin:event|listen", { event: "flood", target: { kind: "Any" }, handler: callback });
    let longestGap = 0, last = performance.now(), frames = 0, running = true;
    const tick = (now) => { longestGap = Math.max(longestGap, now - last); last = now; frames++; if (running) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    const start = performance.now();
    await ipc.invoke("emit_from_worker", { event: "flood", count });
    await all;
    const elapsed = performance.now() - start;
    running = false;
    await ipc.invoke("plugin:event|unlisten", { event: "flood", eventId });
    ipc.unregisterCallback(callback);
    return { elapsed, longestGap, frames };
)JS";

void events(benchmark::State& state, std::string const& mode)
{
    auto& app = session(mode);
    constexpr int count = 100000;
    double longest_gap = 0, frames = 0, elapsed = 0;
    for (auto _ : state) {
        auto const result = app.run_async(event_flood, { count });
        elapsed = result["elapsed"].get<double>();
        longest_gap = std::max(longest_gap, result["longestGap"].get<double>());
        frames = result["frames"].get<double>();
        state.SetIterationTime(elapsed / 1000.0);
    }
    state.counters["events_per_s"] = count / (elapsed / 1000.0);
    state.counters["longest_frame_gap_ms"] = longest_gap;
    state.counters["frames"] = frames;
}

void BM_Events100k_Batched(benchmark::State& state) { events(state, "batched"); }
void BM_Events100k_PerEvent(benchmark::State& state) { events(state, "per-event"); }
BENCHMARK(BM_Events100k_Batched)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Events100k_PerEvent)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}
