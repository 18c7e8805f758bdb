// Many tasks submitted at once, as the runner starts them (no scheduler: all run together),
// each in its sandbox. Reports the time from the call to the first and to the last start
// for 1, 100 and 400 tasks of `sleep 4`, and what one more start costs while 0, 100 and 400
// tasks run (each running task's files are among what a start may bind).
//   build/bench/bench_task_flood

#include "framework/app/app_handle_impl.hpp"
#include "framework/runtime/runtime.hpp"
#include "platform/process.hpp"
#include "platform/sandbox.hpp"
#include "src/storage/db.hpp"
#include "src/storage/media_queue.hpp"
#include "src/storage/task_history.hpp"
#include "src/task/runner.hpp"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

using namespace ombrix;
namespace fs = std::filesystem;

struct Quiet final : framework::AppHandle::Impl {
    void emit(std::string_view, nlohmann::json) override { }
    void emit_json_text(std::string_view, std::string) override { }
    void post(std::function<void()> fn) override { fn(); }
    void window_op(std::string_view, framework::WindowOp) override { }
};

struct Fixture {
    fs::path dir;
    framework::AppHandle app { std::make_shared<Quiet>() };

    Fixture()
    {
        std::string pattern = "/tmp/ombrix-bench-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp");
        dir = pattern;
        (void)platform::raise_open_file_limit();
        auto& runtime = framework::Runtime::global();
        if (!runtime.block_on(storage::init_database(storage::DatabaseTarget::file(dir / "ombrix.db"))))
            throw std::runtime_error("database");
        auto pool = runtime.block_on(storage::db_pool());
        (void)storage::init_media_queue(*pool, [] { return std::int64_t(0); });
        (void)storage::init_task_history(*pool);
    }
    ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

std::int64_t wall_ns()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// count tasks, each writing its start time (the shell's first act) and then running script.
// Returns once every one has started; done counts those that ended.
void submit(std::string const& run_name, int count, std::string const& script, std::shared_ptr<std::atomic<int>> done)
{
    auto& f = fixture();
    fs::create_directories(f.dir / run_name);
    for (int i = 0; i < count; ++i) {
        auto const folder = f.dir / run_name;
        auto const mark = folder / ("start-" + std::to_string(i));
        records::MediaTaskRequest task { .task_id = run_name + "-" + std::to_string(i), .task_type = "ffmpeg", .command = "/bin/sh",
            .args = { "-c", "date +%s%N > '" + mark.string() + "'; " + script }, .input_path = (folder / ("in-" + std::to_string(i))).string(),
            .output_path = (folder / ("out-" + std::to_string(i))).string() };
        std::ofstream(folder / ("in-" + std::to_string(i))) << "x";
        framework::Runtime::global().spawn(
            [](framework::AppHandle app, records::MediaTaskRequest task, std::shared_ptr<std::atomic<int>> done) -> asio::awaitable<void> {
                co_await task::run_task(app, std::move(task));
                ++*done;
            }(f.app, std::move(task), done),
            "bench_task");
    }
}

std::vector<std::int64_t> starts(std::string const& run_name, int count)
{
    std::vector<std::int64_t> times;
    for (int i = 0; i < count; ++i) {
        std::int64_t at = 0;
        std::ifstream(fixture().dir / run_name / ("start-" + std::to_string(i))) >> at;
        if (at > 0)
            times.push_back(at);
    }
    return times;
}

void wait_for(std::atomic<int> const& done, int count)
{
    while (done.load() < count)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A run of its own for each row and repetition: a start file of an earlier one is never read.
int flood_rounds = 0;

void BM_FloodOfSleeps(benchmark::State& state)
{
    int const count = int(state.range(0));
    double first = 0, last = 0;
    for (auto _ : state) {
        auto const name = "flood" + std::to_string(count) + "-" + std::to_string(flood_rounds++);
        auto done = std::make_shared<std::atomic<int>>(0);
        auto const called = wall_ns();
        submit(name, count, "sleep 4", done);
        wait_for(*done, count);
        auto const times = starts(name, count);
        if (int(times.size()) != count) {
            state.SkipWithError("a task did not start");
            return;
        }
        first = double(*std::ranges::min_element(times) - called) / 1e6;
        last = double(*std::ranges::max_element(times) - called) / 1e6;
    }
    state.counters["first_start_ms"] = first;
    state.counters["last_start_ms"] = last;
}
BENCHMARK(BM_FloodOfSleeps)->ArgName("tasks")->Arg(1)->Arg(100)->Arg(400)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One task's whole run (start to end) while others run, each with an input and an output;
// with the sandbox, and with namespaces refused (what is ours alone).
void BM_StartBesideRunningTasks(benchmark::State& state)
{
    int const running = int(state.range(0));
    bool const sandboxed = state.range(1) != 0;
    auto& f = fixture();
    auto const name = "beside" + std::to_string(running) + (sandboxed ? "" : "-bare");
    auto held = std::make_shared<std::atomic<int>>(0);
    // Quiet while they run (no loop of their own to load the machine): each waits on a FIFO
    // this end keeps open, and ends when it is closed.
    auto const gate = f.dir / (name + ".fifo");
    if (::mkfifo(gate.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo");
    int const writer = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
    if (running > 0) {
        submit(name, running, "read x < '" + gate.string() + "'", held);
        while (int(starts(name, running).size()) < running)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto const refusing = f.dir / "no-namespaces";
    if (!sandboxed) {
        std::ofstream(refusing) << "#!/bin/sh\necho 'bwrap: No permissions to create a new namespace' >&2\nexit 1\n";
        fs::permissions(refusing, fs::perms::owner_all);
        platform::sandbox::testing::use_tool(refusing);
    }
    int n = 0;
    for (auto _ : state) {
        records::MediaTaskRequest task { .task_id = name + "-one-" + std::to_string(n), .task_type = "ffmpeg", .command = "/bin/true",
            .output_path = (f.dir / (name + "-one-" + std::to_string(n++))).string() };
        framework::Runtime::global().block_on(task::run_task(f.app, std::move(task)));
    }
    if (!sandboxed)
        platform::sandbox::testing::reset();
    // They end before the next row, so each row has its own count beside it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(writer);
    wait_for(*held, running);
}
BENCHMARK(BM_StartBesideRunningTasks)
    ->ArgNames({ "running", "sandbox" })
    ->ArgsProduct({ { 0, 100, 400 }, { 1, 0 } })
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}
