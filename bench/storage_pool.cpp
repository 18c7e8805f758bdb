// What one storage call costs: lending a connection and running a cached statement on it.

#include "src/storage/pool.hpp"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <stdlib.h>

namespace {

using namespace ombrix::storage;

// Removed at exit with the files in it.
struct BenchDir {
    std::filesystem::path path;
    BenchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "ombrix-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        path = pattern;
    }
    ~BenchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

std::filesystem::path bench_dir()
{
    static BenchDir const dir;
    return dir.path;
}

void BM_QueryOneRow(benchmark::State& state)
{
    auto pool = Pool::open(DatabaseTarget::file(bench_dir() / "read.db")).value();
    for (auto _ : state) {
        auto query = pool->query("SELECT ?1", 42).value();
        benchmark::DoNotOptimize(query.fetch_optional([](Row const& row) { return row.int64(0); }));
    }
}
BENCHMARK(BM_QueryOneRow);

// One saved row as the program commits it (synchronous FULL: synced before it is reported),
// beside the same commit with synchronous NORMAL, to show what durability costs per commit.
void BM_InsertInImmediateTransaction(benchmark::State& state)
{
    bool const normal = state.range(0) == 1;
    state.SetLabel(normal ? "synchronous NORMAL" : "synchronous FULL (the program's)");
    auto const file = bench_dir() / (normal ? "write-normal.db" : "write.db");
    // One connection, so the setting below holds for every commit measured.
    auto pool = Pool::open(DatabaseTarget::file(file), { .max_connections = 1 }).value();
    if (normal)
        (void)pool->acquire().value()->execute_batch("PRAGMA synchronous = NORMAL;");
    (void)pool->execute("CREATE TABLE IF NOT EXISTS t (x INTEGER)");
    for (auto _ : state) {
        auto transaction = pool->begin().value();
        (void)transaction.execute("INSERT INTO t VALUES (?1)", 1);
        (void)transaction.commit();
    }
}
BENCHMARK(BM_InsertInImmediateTransaction)->Arg(0)->Arg(1)->UseRealTime();

}
