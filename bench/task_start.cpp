// The price of a task's start: a bare clone and exec of a program that does nothing, beside
// the same start in namespaces of its own with its inputs bound read-only, for one input and
// for a drop of many files (bound as their folder when no output lies in it, one by one when
// one does).

#include "platform/process.hpp"
#include "platform/sandbox.hpp"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Drop {
    fs::path folder;
    std::vector<fs::path> files;

    explicit Drop(std::size_t count)
        : folder(fs::temp_directory_path() / ("ombrix-bench-task-start-" + std::to_string(::getpid()) + "-" + std::to_string(count)))
    {
        fs::create_directories(folder);
        for (std::size_t i = 0; i < count; ++i) {
            files.push_back(folder / ("in" + std::to_string(i) + ".wav"));
            std::ofstream(files.back()) << "x";
        }
    }
    ~Drop() { fs::remove_all(folder); }
};

void start(benchmark::State& state, std::optional<ombrix::platform::SpawnOptions::Sandbox> sandbox)
{
    for (auto _ : state) {
        auto ran = ombrix::platform::run_to_completion({
            .program = "/bin/true",
            .lifetime = ombrix::platform::SpawnOptions::Lifetime::tied,
            .sandbox = sandbox,
        });
        if (!ran || !ran->status.success()) {
            state.SkipWithError(ran ? ran->err.c_str() : ran.error().message.c_str());
            return;
        }
    }
}

void bare_clone_and_exec(benchmark::State& state) { start(state, std::nullopt); }

void sandboxed(benchmark::State& state)
{
    if (auto why = ombrix::platform::sandbox::unavailable()) {
        state.SkipWithError(why->c_str());
        return;
    }
    Drop drop(static_cast<std::size_t>(state.range(0)));
    // range(1): the output is written beside the inputs, so no folder bind may cover them.
    std::vector<fs::path> writable { state.range(1) ? drop.folder : fs::temp_directory_path() / "elsewhere" };
    start(state, ombrix::platform::SpawnOptions::Sandbox { .read_only = drop.files, .writable = writable });
    state.counters["inputs"] = static_cast<double>(drop.files.size());
}

}

BENCHMARK(bare_clone_and_exec)->Unit(benchmark::kMillisecond);
BENCHMARK(sandboxed)
    ->ArgNames({ "inputs", "beside_output" })
    ->Args({ 1, 0 })
    ->Args({ 10'000, 0 })
    ->Args({ 1, 1 })
    ->Args({ 100, 1 })
    ->Args({ 900, 1 })
    ->Unit(benchmark::kMillisecond);
