// One task relaying 1,000,000 short lines through the runner (process layer, line splitting,
// event records), against `cat` of the same output to /dev/null, in the same run.
//   build/bench/bench_task_relay

#include "framework/app/app_handle_impl.hpp"
#include "framework/runtime/runtime.hpp"
#include "platform/process.hpp"
#include "src/storage/db.hpp"
#include "src/storage/media_queue.hpp"
#include "src/storage/task_history.hpp"
#include "src/task/runner.hpp"

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace {

using namespace ombrix;

// Times two readings of one numbered file, which a shared Fixture writes on first use, before
// either timed loop begins. The relay gives the runner an app handle backed by a new Counter,
// blocks until the task's coroutine has finished, and only then reads the counts back and compares
// them with this constant.
constexpr int line_count = 1'000'000;

// Counts what a run emits; the payload text is built as for the window and then dropped.
struct Counter final : framework::AppHandle::Impl {
    void emit(std::string_view, nlohmann::json) override { ++events; }
    void emit_json_text(std::string_view event, std::string payload) override
    {
        if (event == "media_task_log")
            ++lines;
        bytes += payload.size();
    }
    // Runs the function at once on the calling thread, so posted work is finished when this
    // returns; there is no window loop to hand it to.
    void post(std::function<void()> fn) override { fn(); }
    void window_op(std::string_view, framework::WindowOp) override { }
    std::atomic<std::uint64_t> events { 0 }, lines { 0 }, bytes { 0 };
};

struct Fixture {
    std::filesystem::path dir;
    std::filesystem::path lines;

    Fixture()
    {
        // mkdtemp replaces the six X's in place, so the string must be writable and holds the real
        // path afterwards.
        std::string pattern = "/tmp/ombrix-bench-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp");
        dir = pattern;
        lines = dir / "lines.txt";
        // One number per line, 1 to 1000000: 5,888,896 digits and 1,000,000 newlines, 6,888,896
        // bytes in all.
        auto made = platform::run_to_completion(
            { .program = "/bin/sh", .args = { "-c", "seq 1 " + std::to_string(line_count) + " > '" + lines.string() + "'" } });
        if (!made || !made->status.success())
            throw std::runtime_error("seq failed");
        auto& runtime = framework::Runtime::global();
        // The database comes first: the pool is fetched only after it has opened, and the media
        // queue and the task history are both set up on that pool.
        if (!runtime.block_on(storage::init_database(storage::DatabaseTarget::file(dir / "ombrix.db"))))
            throw std::runtime_error("database");
        auto pool = runtime.block_on(storage::db_pool());
        (void)storage::init_media_queue(*pool, [] { return std::int64_t(0); });
        (void)storage::init_task_history(*pool);
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

void BM_CatToDevNull(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        auto run = platform::run_to_completion({ .program = "/bin/sh", .args = { "-c", "cat '" + f.lines.string() + "' > /dev/null" } });
        if (!run || !run->status.success())
            state.SkipWithError("cat failed");
    }
}
BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_TaskRelay1M(benchmark::State& state)
{
    auto& f = fixture();
    int n = 0;
    std::uint64_t relayed = 0, bytes = 0;
    for (auto _ : state) {
        auto counter = std::make_shared<Counter>();
        // The counter n gives each iteration its own task id, bench-0 to bench-4, as all of them
        // share the fixture's database.
        records::MediaTaskRequest task { .task_id = "bench-" + std::to_string(n++), .task_type = "ffmpeg",
            .command = "/bin/cat", .args = { f.lines.string() } };
        framework::Runtime::global().block_on(task::run_task(framework::AppHandle(counter), std::move(task)));
        relayed = counter->lines - 1; // the runner's own first line
        bytes = counter->bytes;
        if (relayed != line_count)
            state.SkipWithError("lines were dropped");
    }
    state.counters["lines"] = double(relayed);
    // relayed is the last iteration's count, so it is multiplied by the iterations before the
    // library divides by the total time: 5 runs in 10 s would give 500,000 lines per second.
    state.counters["lines_per_s"] = benchmark::Counter(double(relayed) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["payload_MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_TaskRelay1M)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}
