// What a hanging `ffmpeg` on PATH costs the version query: the first call pays the run's
// time limit once, every later call skips the file. Run in this order, in one process.

#include "framework/runtime/runtime.hpp"
#include "src/commands/ffmpeg_install.hpp"
#include "platform/time.hpp"
#include "src/storage/db.hpp"
#include "src/storage/ffmpeg_versions.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdlib.h>

namespace {

using namespace ombrix;

// A database and a PATH holding only the hanging ffmpeg; removed at exit.
struct Setting {
    std::filesystem::path path;
    Setting()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "ombrix-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        path = pattern;
        std::filesystem::create_directories(path / "bin");
        std::ofstream(path / "bin" / "ffmpeg") << "#!/bin/sh\n/bin/sleep 300\n";
        std::filesystem::permissions(path / "bin" / "ffmpeg", std::filesystem::perms(0755));
        ::setenv("PATH", (path / "bin").c_str(), 1);
        ::unsetenv("LOCALAPPDATA");
        auto& runtime = framework::Runtime::global();
        if (!runtime.block_on(storage::init_database(storage::DatabaseTarget::file(path / "ombrix.db"))))
            std::abort();
        auto pool = runtime.block_on(storage::db_pool());
        if (!storage::init_ffmpeg_versions(*pool, [] { return now_ms(); }))
            std::abort();
    }
    ~Setting()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

void query(benchmark::State& state)
{
    static Setting const setting;
    for (auto _ : state) {
        auto current = framework::Runtime::global().block_on(commands::get_current_ffmpeg_version());
        if (!current) {
            state.SkipWithError(current.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(current);
    }
}

void BM_FirstVersionQuery(benchmark::State& state) { query(state); }
BENCHMARK(BM_FirstVersionQuery)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LaterVersionQuery(benchmark::State& state) { query(state); }
BENCHMARK(BM_LaterVersionQuery)->Iterations(3)->Unit(benchmark::kMillisecond);

}
