// The preparation before a task starts (parse, files, check) on a command of N inputs and N
// outputs in one folder (a pasted list of files), and on a concat list of large members: it
// must stay far below the time a user notices, whatever N and whatever the members weigh.

#include "platform/process.hpp"
#include "platform/sandbox.hpp"
#include "src/services/ffmpeg_sandbox.hpp"
#include "src/task/check.hpp"
#include "src/task/command.hpp"
#include "src/task/files.hpp"
#include "src/task/outcome.hpp"
#include "src/task/runner.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

void check_a_large_command(benchmark::State& state)
{
    auto const count = static_cast<std::size_t>(state.range(0));
    auto const folder = std::filesystem::temp_directory_path() / ("ombrix-bench-task-files-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    ombrix::records::MediaTaskRequest task { .task_id = "bench", .task_type = "ffmpeg", .command = "ffmpeg" };
    for (std::size_t i = 0; i < count; ++i) {
        auto const input = "in" + std::to_string(i) + ".wav";
        std::ofstream(folder / input) << "x";
        task.args.insert(task.args.end(), { "-i", input });
    }
    for (std::size_t i = 0; i < count; ++i)
        task.args.insert(task.args.end(), { "-map", std::to_string(i), "out" + std::to_string(i) + ".wav" });
    // As many outputs of running tasks, elsewhere: nothing matches, every comparison is made.
    ombrix::task::Files running;
    for (std::size_t i = 0; i < count; ++i)
        running.files.push_back(ombrix::task::resolve_file(
            "other" + std::to_string(i), folder / "running" / ("out" + std::to_string(i) + ".wav"), ombrix::task::Access::write, "bench"));
    for (auto _ : state) {
        // The whole preparation: the parse, the files resolved, the check.
        auto files = ombrix::task::resolve(ombrix::task::parse(task.args), task, folder.string());
        auto const checked = ombrix::task::check(std::move(files), {}, { &running });
        if (!checked)
            state.SkipWithError(checked.error().message.c_str());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(task.args.size()));
    std::filesystem::remove_all(folder);
}
BENCHMARK(check_a_large_command)->Arg(100)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A concat list of N members of 15 MB each: a member is looked at for its first bytes, never
// read through as a list. The members are written out (not sparse), so a read through costs
// what it would on a real disk's cache.
void prepare_a_concat_list_of_large_members(benchmark::State& state)
{
    auto const count = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t member_size = 15 * 1024 * 1024;
    auto const folder = std::filesystem::temp_directory_path() / ("ombrix-bench-concat-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::string const block(1024 * 1024, 'm');
    std::ofstream list(folder / "list.txt");
    for (std::size_t i = 0; i < count; ++i) {
        auto const name = "part" + std::to_string(i) + ".ts";
        std::ofstream member(folder / name, std::ios::binary);
        for (std::size_t written = 0; written < member_size; written += block.size())
            member << block;
        list << "file '" << name << "'\n";
    }
    list.close();
    ombrix::records::MediaTaskRequest task { .task_id = "bench", .task_type = "ffmpeg", .command = "ffmpeg",
        .args = { "-f", "concat", "-i", "list.txt", "-c", "copy", "joined.ts" } };
    for (auto _ : state) {
        auto files = ombrix::task::resolve(ombrix::task::parse(task.args), task, folder.string());
        if (files.files.size() < count + 2)
            state.SkipWithError("a member was not found");
        auto const checked = ombrix::task::check(std::move(files), {}, {});
        if (!checked)
            state.SkipWithError(checked.error().message.c_str());
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(prepare_a_concat_list_of_large_members)->Arg(40)->Unit(benchmark::kMillisecond);


// The folder of a concat list of N small members, made for each benchmark that reads it.
std::filesystem::path concat_list_of(std::size_t count)
{
    auto const folder = std::filesystem::temp_directory_path() / ("ombrix-bench-list-" + std::to_string(::getpid()) + "-" + std::to_string(count));
    std::filesystem::create_directories(folder);
    // One real member for FFmpeg to open; the others stand beside it.
    char const* argv[] = { "ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=d=0.1", "-y", nullptr, nullptr };
    auto const first = (folder / "part0.wav").string();
    argv[9] = first.c_str();
    pid_t child = 0;
    if (::posix_spawnp(&child, "ffmpeg", nullptr, nullptr, const_cast<char**>(argv), environ) == 0)
        ::waitpid(child, nullptr, 0);
    std::string list;
    for (std::size_t i = 0; i < count; ++i) {
        auto const name = "part" + std::to_string(i) + ".wav";
        if (i > 0)
            if (int const fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); fd >= 0) {
                (void)!::write(fd, "x", 1);
                ::close(fd);
            }
        list += "file '" + name + "'\n";
    }
    std::ofstream(folder / "list.txt") << list;
    return folder;
}

double ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A concat list of N members joined into a file beside them (or, with the second argument 1,
// in a folder of its own, which holds no old files), as a user types it: what the
// runner does before its child runs (parse, the files resolved, the check and its walk of the
// folder written in, the outcome's state before the run, the start in the sandbox with the
// plan's binds) against what FFmpeg alone takes to open the same list, side by side in each
// iteration. The child started is /bin/true, so the start is counted and not FFmpeg's work.
void start_a_long_concat_list_beside_ffmpeg(benchmark::State& state)
{
    auto const count = static_cast<std::size_t>(state.range(0));
    auto const folder = concat_list_of(count);
    auto const elsewhere = state.range(1) == 1;
    auto const output_folder = elsewhere ? folder.string() + "-out" : folder.string();
    std::filesystem::create_directories(output_folder);
    auto const list_word = elsewhere ? (folder / "list.txt").string() : std::string("list.txt");
    ombrix::records::MediaTaskRequest task { .task_id = "bench", .task_type = "ffmpeg", .command = "ffmpeg",
        .args = { "-f", "concat", "-safe", "0", "-i", list_word, "-c", "copy", "out.wav" },
        .output_path = output_folder + "/out.wav" };
    auto const list = (folder / "list.txt").string();
    char const* ffmpeg[] = { "ffmpeg", "-v", "quiet", "-nostdin", "-f", "concat", "-safe", "0", "-i", list.c_str(), "-t", "0", "-f", "null", "-", nullptr };
    bool const sandboxed = !ombrix::platform::sandbox::unavailable();
    double resolving = 0, checking = 0, holding = 0, starting = 0, ours = 0, theirs = 0;
    std::size_t kept = 0, watched = 0;
    for (auto _ : state) {
        auto const start = std::chrono::steady_clock::now();
        auto const command = ombrix::task::parse(task.args);
        auto const cwd = ombrix::task::working_folder(task);
        if (!cwd) {
            state.SkipWithError(cwd.error().message.c_str());
            break;
        }
        auto files = ombrix::task::resolve(command, task, *cwd);
        resolving += ms_since(start);
        if (files.files.size() < count + 2) {
            state.SkipWithError("a member was not found");
            break;
        }
        auto const checked_at = std::chrono::steady_clock::now();
        ombrix::task::RunningTasks running;
        running.insert(task.task_id, task.task_type);
        auto const ended = running.ended();
        auto walked = ombrix::task::old_entries(files, {});
        auto plan = running.claim(task.task_id, std::move(files), {}, std::move(walked), ended);
        checking += ms_since(checked_at);
        if (!plan) {
            state.SkipWithError(plan.error().message.c_str());
            break;
        }
        auto const held_at = std::chrono::steady_clock::now();
        ombrix::task::Outcome const outcome(*plan);
        holding += ms_since(held_at);
        auto const started_at = std::chrono::steady_clock::now();
        auto ran = ombrix::platform::run_to_completion({
            .program = "/bin/true",
            .cwd = plan->files->cwd.value_or(""),
            .lifetime = ombrix::platform::SpawnOptions::Lifetime::tied,
            .sandbox = sandboxed ? std::optional(ombrix::services::ffmpeg_sandbox(plan->writable, plan->kept)) : std::nullopt,
        });
        starting += ms_since(started_at);
        ours += ms_since(start);
        if (!ran || !ran->status.success()) {
            state.SkipWithError(ran ? ran->err.c_str() : ran.error().message.c_str());
            break;
        }
        kept = plan->kept.size();
        watched = plan->watched.size();

        auto const ffmpeg_at = std::chrono::steady_clock::now();
        pid_t child = 0;
        if (::posix_spawnp(&child, "ffmpeg", nullptr, nullptr, const_cast<char**>(ffmpeg), environ) != 0) {
            state.SkipWithError("ffmpeg could not be started");
            break;
        }
        ::waitpid(child, nullptr, 0);
        theirs += ms_since(ffmpeg_at);
    }
    auto const average = [](double total) { return benchmark::Counter(total, benchmark::Counter::kAvgIterations); };
    state.counters["resolve_ms"] = average(resolving);
    state.counters["check_ms"] = average(checking);
    state.counters["outcome_ms"] = average(holding);
    state.counters["start_ms"] = average(starting);
    state.counters["ours_ms"] = average(ours);
    state.counters["ffmpeg_ms"] = average(theirs);
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
    state.counters["kept"] = static_cast<double>(kept);
    state.counters["watched"] = static_cast<double>(watched);
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(output_folder);
}
BENCHMARK(start_a_long_concat_list_beside_ffmpeg)
    ->ArgNames({ "members", "elsewhere" })
    ->ArgsProduct({ { 10'000, 100'000 }, { 0, 1 } })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// What a later start reads of N running tasks beyond their words: the descriptors each child
// holds open, one written file and its standard streams each.
void read_what_running_children_hold_open(benchmark::State& state)
{
    auto const count = static_cast<std::size_t>(state.range(0));
    auto const folder = std::filesystem::temp_directory_path() / ("ombrix-bench-open-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::vector<pid_t> children;
    for (std::size_t i = 0; i < count; ++i) {
        auto const script = "exec 3>> '" + (folder / ("held" + std::to_string(i))).string() + "'; exec sleep 600";
        char const* argv[] = { "/bin/sh", "-c", script.c_str(), nullptr };
        pid_t child = 0;
        if (::posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) == 0)
            children.push_back(child);
    }
    // Every child has its file open before the first reading.
    while (std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()) < static_cast<long>(count))
        ::usleep(1000);
    ::usleep(100 * 1000);
    std::size_t found = 0;
    for (auto _ : state) {
        found = 0;
        for (auto const child : children)
            found += ombrix::task::files_open_for_writing(child).size();
    }
    if (found < count)
        state.SkipWithError("a child's file was not seen");
    for (auto const child : children) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(read_what_running_children_hold_open)->Arg(1)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);

}
