// The price of a task's start: a bare clone and exec of a program that does nothing, beside
// the same start in namespaces of its own with an output folder that already holds N old
// files, each kept read-only by a bind of the exec helper's (past the bind budget, the rest
// are listed for the comparison after the run). Each iteration is what a start does: the
// check lists the folder, the sandbox binds.

#include "platform/process.hpp"
#include "platform/sandbox.hpp"
#include "src/task/check.hpp"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Folder {
    fs::path path;

    explicit Folder(std::size_t count)
        : path(fs::temp_directory_path() / ("ombrix-bench-task-start-" + std::to_string(::getpid()) + "-" + std::to_string(count)))
    {
        fs::create_directories(path);
        for (std::size_t i = 0; i < count; ++i)
            std::ofstream(path / ("old" + std::to_string(i) + ".wav")) << "x";
    }
    ~Folder() { fs::remove_all(path); }
};

bool start(benchmark::State& state, std::optional<ombrix::platform::SpawnOptions::Sandbox> sandbox)
{
    auto ran = ombrix::platform::run_to_completion({
        .program = "/bin/true",
        .lifetime = ombrix::platform::SpawnOptions::Lifetime::tied,
        .sandbox = std::move(sandbox),
    });
    if (!ran || !ran->status.success()) {
        state.SkipWithError(ran ? ran->err.c_str() : ran.error().message.c_str());
        return false;
    }
    return true;
}

void bare_clone_and_exec(benchmark::State& state)
{
    for (auto _ : state)
        if (!start(state, std::nullopt))
            return;
}

void sandboxed_beside_old_files(benchmark::State& state)
{
    if (auto why = ombrix::platform::sandbox::unavailable()) {
        state.SkipWithError(why->c_str());
        return;
    }
    Folder folder(static_cast<std::size_t>(state.range(0)));
    std::size_t kept = 0, watched = 0;
    for (auto _ : state) {
        ombrix::task::Files files { .cwd = folder.path.string() };
        files.files.push_back(ombrix::task::resolve_file("out.wav", folder.path / "out.wav", ombrix::task::Access::write, "output"));
        auto plan = ombrix::task::check(std::move(files), {}, {});
        if (!plan) {
            state.SkipWithError(plan.error().message.c_str());
            return;
        }
        kept = plan->kept.size();
        watched = plan->watched.size();
        if (!start(state, ombrix::platform::SpawnOptions::Sandbox { .writable = plan->writable, .kept = plan->kept }))
            return;
    }
    state.counters["kept"] = static_cast<double>(kept);
    state.counters["watched"] = static_cast<double>(watched);
}

}

BENCHMARK(bare_clone_and_exec)->Unit(benchmark::kMillisecond);
BENCHMARK(sandboxed_beside_old_files)->ArgName("old_files")->Arg(0)->Arg(2'000)->Arg(10'000)->Unit(benchmark::kMillisecond);
