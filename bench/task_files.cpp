// The preparation before a task starts (parse, files, check) on a command of N inputs and N
// outputs in one folder (a pasted list of files), and on a concat list of large members: it
// must stay far below the time a user notices, whatever N and whatever the members weigh.

#include "src/task/check.hpp"
#include "src/task/command.hpp"

#include "src/task/files.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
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
    std::ofstream list(folder / "list.txt");
    for (std::size_t i = 0; i < count; ++i) {
        auto const name = "part" + std::to_string(i) + ".wav";
        if (i > 0)
            std::ofstream(folder / name) << "x";
        list << "file '" << name << "'\n";
    }
    return folder;
}

// The preparation of a concat list of N members, every one resolved and held.
void prepare_a_long_concat_list(benchmark::State& state)
{
    auto const count = static_cast<std::size_t>(state.range(0));
    auto const folder = concat_list_of(count);
    ombrix::records::MediaTaskRequest task { .task_id = "bench", .task_type = "ffmpeg", .command = "ffmpeg",
        .args = { "-f", "concat", "-i", "list.txt", "-c", "copy", "joined.wav" } };
    double resolving = 0;
    double checking = 0;
    for (auto _ : state) {
        auto const start = std::chrono::steady_clock::now();
        auto files = ombrix::task::resolve(ombrix::task::parse(task.args), task, folder.string());
        auto const resolved = std::chrono::steady_clock::now();
        if (files.files.size() < count + 2)
            state.SkipWithError("a member was not found");
        auto const checked = ombrix::task::check(std::move(files), {}, {});
        if (!checked)
            state.SkipWithError(checked.error().message.c_str());
        resolving += std::chrono::duration<double, std::milli>(resolved - start).count();
        checking += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - resolved).count();
    }
    // Where the time goes: the files resolved, then checked.
    state.counters["resolve_ms"] = benchmark::Counter(resolving, benchmark::Counter::kAvgIterations);
    state.counters["check_ms"] = benchmark::Counter(checking, benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
    std::filesystem::remove_all(folder);
}
BENCHMARK(prepare_a_long_concat_list)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// What FFmpeg alone takes to open the same list: the measure the preparation is held to.
void ffmpeg_opens_a_long_concat_list(benchmark::State& state)
{
    auto const folder = concat_list_of(static_cast<std::size_t>(state.range(0)));
    auto const list = (folder / "list.txt").string();
    char const* argv[] = { "ffmpeg", "-v", "quiet", "-nostdin", "-f", "concat", "-i", list.c_str(), "-t", "0", "-f", "null", "-", nullptr };
    for (auto _ : state) {
        pid_t child = 0;
        if (::posix_spawnp(&child, "ffmpeg", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("ffmpeg could not be started");
            break;
        }
        ::waitpid(child, nullptr, 0);
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(ffmpeg_opens_a_long_concat_list)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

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
