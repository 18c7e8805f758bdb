// Page changes in the real window (run under Xvfb, in a network namespace of its own):
//   unshare -n sh -c 'ip link set lo up && xvfb-run -a -s "-screen 0 1280x800x24"
//       dbus-run-session -- build/bench/bench_window_pages' (one line)
// Round trips Home, Tasks, Favourites through the sidebar, each page waited for until it has
// drawn. After a warm-up the web process's memory is read, private (USS) and proportional
// (PSS), then after each sixth of more round trips, each time once it has come to rest (see
// read_memory): what stays behind from a page that has gone shows as growth that does not level
// off.
// The program runs as it does for its users (compositing on, the engine's collection settings
// its own). OMBRIX_BENCH_BEFORE_APP names the test build of another version: its run follows with
// the suffix _Before. OMBRIX_BENCH_ENGINE_DEFAULTS adds a run with the engine's own collection
// settings given from outside (which the program keeps), suffix _EngineDefaults: the difference
// is what ours do. OMBRIX_BENCH_WARM_UP and OMBRIX_BENCH_ROUND_TRIPS set the round trips of the
// warm-up (300) and of the measurement (600); OMBRIX_BENCH_PAGES the pages (see below).

#include "tests/support/process_tree.hpp"
#include "tests/support/shell_page.hpp"
#include "tests/support/webdriver.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using ombrix::e2e::AppSession;
namespace fs = std::filesystem;
using ombrix::e2e::web_processes;

int round_trips_from(char const* variable, int otherwise)
{
    char const* set = std::getenv(variable);
    return set ? std::max(1, std::atoi(set)) : otherwise;
}

// The memory of the given processes in MB: proportional (PSS, the pages shared with other
// processes counted in part, so it moves as other web processes come and go) and private
// (USS: Private_Clean + Private_Dirty, this process's own).
struct Memory {
    double pss = 0;
    double uss = 0;
};

Memory memory_of(std::vector<pid_t> const& pids)
{
    Memory total;
    for (auto pid : pids) {
        std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
        std::string key;
        double kb = 0;
        std::string rest;
        while (in >> key) {
            if (key == "Pss:" || key == "Private_Clean:" || key == "Private_Dirty:") {
                in >> kb;
                (key == "Pss:" ? total.pss : total.uss) += kb / 1024.0;
            }
            std::getline(in, rest);
        }
    }
    return total;
}

// Clicks through the sidebar; each page counts once its own marker is on screen and the
// previous page's has gone.
constexpr std::string_view round_trips = R"JS(
    const [count, chosen] = args;
    const entry = (i) => document.querySelectorAll('[data-slot="sidebar-entry"]')[i];
    const all = [
        { entry: 0, marker: '[data-slot="command-input"]' },
        { entry: 1, marker: '[data-slot="history-search"]' },
        { entry: 2, marker: '[data-slot="favorite-search"]' },
    ];
    const pages = chosen.map((i) => all[i]);
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    for (let trip = 0; trip < count; trip++) {
        for (const page of pages) {
            entry(page.entry).click();
            const until = Date.now() + 20000;
            while (!document.querySelector(page.marker)) {
                if (Date.now() > until) throw new Error("page " + page.marker + " never came");
                await frame();
            }
            await frame();
        }
    }
    return null;
)JS";

// Memory soon after the page changes (3 s) and at rest (20 s): the engine collects and hands
// memory back on timers of its own, so the first reading still holds much of the last pages'
// garbage (at 600 round trips, 17 MB more than 10 s later, and no less after 80 s). Each
// reading is also written out as it is taken, so that a long run shows how far it has come.
struct Reading {
    Memory soon;
    Memory settled;
};

Reading read_memory(AppSession& app, std::string const& stage)
{
    auto const wait = [&app](int ms) {
        app.run_async("await new Promise((r) => setTimeout(r, args[0])); return null;", { ms });
    };
    wait(3000);
    auto const soon = memory_of(web_processes());
    wait(17000);
    Reading const read { .soon = soon, .settled = memory_of(web_processes()) };
    std::fprintf(stderr, "%s: USS %.1f MB soon, %.1f MB at rest; PSS %.1f MB soon, %.1f MB at rest\n", stage.c_str(),
        read.soon.uss, read.settled.uss, read.soon.pss, read.settled.pss);
    return read;
}

// OMBRIX_BENCH_PAGES picks the pages of a round trip by their place in the sidebar: "12" for
// Tasks and Favourites, to tell which page keeps memory; all three by default.
nlohmann::json chosen_pages()
{
    nlohmann::json pages = nlohmann::json::array();
    if (char const* set = std::getenv("OMBRIX_BENCH_PAGES"))
        for (char const* c = set; *c; ++c)
            if (*c >= '0' && *c <= '2')
                pages.push_back(*c - '0');
    if (pages.size() < 2)
        pages = { 0, 1, 2 };
    return pages;
}

// The engine's collection settings when nobody sets them: a heap floor of 32 MB, and a full
// collection allowing three times what survived it.
std::map<std::string, std::string> const engine_defaults { { "JSC_largeHeapSize", "33554432" }, { "JSC_heapGrowthMaxIncrease", "3" } };

void run_page_changes(benchmark::State& state, fs::path const& binary, std::map<std::string, std::string> env)
{
    ombrix::e2e::AppOptions options;
    options.binary = binary;
    options.env = std::move(env);
    options.script_timeout = std::chrono::seconds(1800);
    auto app = AppSession::start(std::move(options));
    if (!ombrix::e2e::shell_settles(*app)) {
        state.SkipWithError("the shell never came to rest");
        return;
    }
    int const warm_up = round_trips_from("OMBRIX_BENCH_WARM_UP", 300);
    int const measured = round_trips_from("OMBRIX_BENCH_ROUND_TRIPS", 600);
    auto const pages = chosen_pages();
    for (auto _ : state) {
        auto const at_start = read_memory(*app, "start");
        app->run_async(round_trips, { warm_up, pages });
        auto const warm = read_memory(*app, "after the warm-up");
        std::chrono::steady_clock::duration ran {};
        // In sixths: a growth that levels off shows as smaller later steps, and the highest
        // reading shows what a collection taken late would hide.
        std::vector<Reading> readings;
        for (int part = 0; part < 6; ++part) {
            auto const slice = std::chrono::steady_clock::now();
            app->run_async(round_trips, { measured * (part + 1) / 6 - measured * part / 6, pages });
            ran += std::chrono::steady_clock::now() - slice;
            readings.push_back(read_memory(*app, fmt::format("after {} of {}", measured * (part + 1) / 6, measured)));
        }
        auto const& end = readings.back();
        double peak = 0;
        for (auto const& reading : readings)
            peak = std::max(peak, reading.settled.uss);
        state.SetIterationTime(std::chrono::duration<double>(ran).count());
        state.counters["round_trips"] = measured;
        state.counters["uss_start_MB"] = at_start.settled.uss;
        state.counters["uss_warm_MB"] = warm.settled.uss;
        state.counters["uss_end_MB"] = end.settled.uss;
        state.counters["uss_growth_MB"] = end.settled.uss - warm.settled.uss;
        state.counters["uss_peak_growth_MB"] = peak - warm.settled.uss;
        state.counters["uss_growth_soon_MB"] = end.soon.uss - warm.soon.uss;
        state.counters["pss_growth_MB"] = end.settled.pss - warm.settled.pss;
        state.counters["ms_per_page"] = std::chrono::duration<double, std::milli>(ran).count() / (double(pages.size()) * measured);
    }
    app->stop();
}

int const window_benchmarks = [] {
    struct Run {
        std::string suffix;
        fs::path binary;
        std::map<std::string, std::string> env;
    };
    std::vector<Run> runs { { "", {}, {} } };
    if (std::getenv("OMBRIX_BENCH_ENGINE_DEFAULTS"))
        runs.push_back({ "_EngineDefaults", {}, engine_defaults });
    if (char const* before = std::getenv("OMBRIX_BENCH_BEFORE_APP"))
        runs.push_back({ "_Before", before, {} });
    for (auto const& run : runs) {
        benchmark::RegisterBenchmark(("BM_PageRoundTrips" + run.suffix).c_str(), [run](benchmark::State& state) {
            run_page_changes(state, run.binary, run.env);
        })->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
    }
    return 0;
}();

}
