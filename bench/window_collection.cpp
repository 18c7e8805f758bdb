// How many MB of short-lived objects the page allocates before the script engine first
// collects, in the real web process: with the program's engine settings, and with the
// engine's own (a 32 MB floor, three times the survivors) given from outside. A departed
// page's garbage is taken within a few MB with ours. Run it as the window tests run:
//   unshare -n -- sh -c 'ip link set lo up && xvfb-run -a -s "-screen 0 1280x800x24"
//     dbus-run-session -- build/bench/bench_window_collection'   (one line)

#include "tests/support/shell_page.hpp"
#include "tests/support/webdriver.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <map>
#include <string>
#include <vector>

namespace {

using ombrix::e2e::AppSession;

// Weak references to objects dropped at once, then garbage made a MB at a time, the page
// yielding between (a weak reference holds its object to the end of the task that read it),
// until one reference has lost its object.
double megabytes_until_a_collection(AppSession& app)
{
    return app.run_async(R"JS(
        const refs = Array.from({ length: 64 }, (_, i) => new WeakRef({ i, pad: new Array(16).fill(i) }));
        let made = 0;
        await new Promise((r) => setTimeout(r, 0));
        while (made < 512 && refs.every((ref) => ref.deref() !== undefined)) {
            let junk = [];
            for (let k = 0; k < 1024; k++) junk.push(new Array(128).fill(k));
            junk = null;
            made += 1;
            await new Promise((r) => setTimeout(r, 0));
        }
        return made;
    )JS").get<double>();
}

void collection(benchmark::State& state, std::map<std::string, std::string> env)
{
    auto app = AppSession::start({ .env = std::move(env) });
    if (!ombrix::e2e::shell_settles(*app)) {
        state.SkipWithError("the page did not settle");
        return;
    }
    // The first reading is taken on a heap the start-up just filled.
    megabytes_until_a_collection(*app);
    std::vector<double> readings;
    for (auto _ : state)
        readings.push_back(megabytes_until_a_collection(*app));
    std::ranges::sort(readings);
    state.counters["MB_until_collection_median"] = readings.empty() ? 0 : readings[readings.size() / 2];
}

void ours(benchmark::State& state) { collection(state, {}); }
void engines(benchmark::State& state)
{
    collection(state, { { "JSC_largeHeapSize", "33554432" }, { "JSC_heapGrowthMaxIncrease", "3" } });
}

BENCHMARK(ours)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(engines)->Iterations(5)->Unit(benchmark::kMillisecond);

}
