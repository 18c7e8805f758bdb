// One catalogue synchronisation against the loopback stand-in serving N generated rows, on a
// database file that already holds the same list (as a refresh or a later start finds it):
// once as the page's refresh runs it, once within the start-up budget.
//   build/bench/bench_catalogue_sync [--benchmark_filter=...]

#include "framework/runtime/runtime.hpp"
#include "src/app_setup.hpp"
#include "src/services/catalogue_sync.hpp"
#include "src/storage/db.hpp"
#include "src/storage/ffmpeg_versions.hpp"
#include "tests/support/stand_in_server.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <stdlib.h>

namespace {

using namespace ombrix;

struct Bench {
    std::filesystem::path dir;
    std::unique_ptr<tests::StandInServer> server;

    Bench()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "ombrix-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        dir = pattern;
        server = tests::StandInServer::start();
        setenv("OMBRIX_FFMPEG_SOURCES_URL", server->url("/api/app/ffmpeg/versions").c_str(), 1);
        auto& runtime = framework::Runtime::global();
        if (!runtime.block_on(storage::init_database(storage::DatabaseTarget::file(dir / "ombrix.db"))))
            std::abort();
        auto pool = runtime.block_on(storage::db_pool());
        if (!storage::init_ffmpeg_versions(*pool, [] { return std::int64_t { 1 }; }))
            std::abort();
    }
    ~Bench()
    {
        server.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

Bench& bench()
{
    static Bench instance;
    return instance;
}

void run_sync(benchmark::State& state, services::CatalogueFetchOptions options)
{
    auto& b = bench();
    b.server->control("catalogue", { { "versions", { { "row_count", state.range(0) } } } });
    auto& runtime = framework::Runtime::global();
    // The first run fills the table; the measured ones find it full.
    auto outcome = runtime.block_on(services::sync_ffmpeg_versions_from_backend(options));
    for (auto _ : state)
        outcome = runtime.block_on(services::sync_ffmpeg_versions_from_backend(options));
    if (!outcome) {
        state.SkipWithError(outcome.error().message.c_str());
        return;
    }
    state.counters["fetched"] = static_cast<double>(outcome->fetched);
    state.counters["from_backend"] = outcome->from_backend ? 1 : 0;
}

void BM_Refresh(benchmark::State& state)
{
    run_sync(state, {});
}

void BM_AtStart(benchmark::State& state)
{
    services::CatalogueFetchOptions options;
    options.budget = catalogue_budget_at_start;
    run_sync(state, options);
}

BENCHMARK(BM_Refresh)->Arg(10'000)->Arg(100'000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtStart)->Arg(10'000)->Arg(100'000)->Iterations(3)->Unit(benchmark::kMillisecond);

}
