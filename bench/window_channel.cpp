// The command channel and the event channel in the real window (run under Xvfb):
//   xvfb-run -a dbus-run-session -- build/bench/bench_window_channel
// Times are measured inside the page; each iteration's time is the time of one operation.

#include "tests/support/webdriver.hpp"

#include <benchmark/benchmark.h>
#include <map>
#include <memory>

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
    }
    return *slot;
}

// call(i) is a page expression returning a promise; runs total calls, in_flight at a time.
constexpr std::string_view round_trips = R"JS(
    const [kind, total, inFlight] = args;
    const ipc = window.__OMBRIX_IPC__;
    const raw = window.webkit.messageHandlers.raw_echo;
    const call = kind === "raw" ? (i) => raw.postMessage("{\"n\":" + i + "}") : (i) => ipc.invoke("echo", { n: i });
    for (let i = 0; i < 50; i++) await call(i);
    const start = performance.now();
    for (let done = 0; done < total; done += inFlight) {
        const batch = [];
        for (let j = 0; j < inFlight; j++) batch.push(call(done + j));
        await Promise.all(batch);
    }
    return (performance.now() - start) / total;
)JS";

void round_trip(benchmark::State& state, char const* kind)
{
    auto& app = session();
    int const in_flight = int(state.range(0));
    int const total = in_flight == 1 ? 2000 : 20000;
    for (auto _ : state) {
        double const ms = app.run_async(round_trips, { kind, total, in_flight }).get<double>();
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["in_flight"] = in_flight;
}

void BM_Command(benchmark::State& state) { round_trip(state, "command"); }
void BM_RawEcho(benchmark::State& state) { round_trip(state, "raw"); }
BENCHMARK(BM_Command)->Arg(1)->Arg(100)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawEcho)->Arg(1)->Arg(100)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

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
