// What a user waits for when a build arrives: a 256 MiB download from loopback with its
// progress events, and the unpacking of an archive the size of an FFmpeg build. Each is
// measured beside the system tool doing the same work in the same run (curl; bsdtar and
// 7zz), so the ratio holds whatever else the machine is doing.

#include "src/commands/ffmpeg_download.hpp"
#include "src/services/archive_extract.hpp"
#include "src/services/download.hpp"
#include "framework/json/writer.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <httplib.h>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace ombrix;

// Times one download and three archive formats, in process and through shell commands, on shared
// fixtures that are each built once, at first use. bench_dir() owns the temporary folder for
// downloads, archives and unpacked output; server() answers both download benchmarks from a thread
// of this process; archives() collects binaries from the machine and packs them. A benchmark asks
// for its fixture before it enters its timing loop, so building it is not timed. An error from the
// code under test is reported through state.SkipWithError, while a shell command that fails aborts
// the whole process.
struct BenchDir {
    fs::path path;
    BenchDir()
    {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string, and path is set from it only after the call.
        std::string pattern = (fs::temp_directory_path() / "ombrix-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        path = pattern;
    }
    ~BenchDir()
    {
        // The error_code overload does not throw on a failed removal; an exception leaving a
        // destructor would end the process.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

fs::path bench_dir()
{
    // Created by the first caller and destroyed at normal exit, so every caller in the process
    // shares one folder.
    static BenchDir const dir;
    return dir.path;
}

// The command goes through the shell, which lets callers use cd, && and pipes. Any status but 0
// counts as failure, including a tool that is not installed.
void run(std::string const& command)
{
    if (std::system(command.c_str()) != 0) {
        fmt::print(stderr, "failed: {}\n", command);
        std::abort();
    }
}

// 256 MiB served from memory with a Content-Length.
struct Server {
    httplib::Server server;
    std::string body = std::string(256u << 20, '\0');
    int port { 0 };
    std::thread thread;
    Server()
    {
        // Marks the start of each 4 KiB block with its index cut to one byte: offset 8192 gets 2,
        // and offset 1048576 has index 256, which wraps to 0.
        for (std::size_t i = 0; i < body.size(); i += 4096)
            body[i] = char(i >> 12);
        server.Get("/build.bin", [this](httplib::Request const&, httplib::Response& response) {
            response.set_content_provider(body.size(), "application/octet-stream",
                [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    // One call hands over at most 1 MiB, so httplib has to come back with a higher
                    // offset at least 256 times for the whole body. Returning the result of write
                    // lets a closed connection end the transfer.
                    return sink.write(body.data() + offset, std::min<std::size_t>(length, 1u << 20));
                });
        });
        // The port is chosen here, before the thread starts, so url() is valid as soon as the
        // constructor is done.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~Server()
    {
        // stop() makes listen_after_bind return, which join() waits for. Both must happen before
        // the members are destroyed, since destroying a joinable std::thread terminates the
        // process.
        server.stop();
        thread.join();
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/build.bin", port); }
};

Server& server()
{
    static Server instance;
    return instance;
}

void BM_Download256MiB_Ombrix(benchmark::State& state)
{
    auto const url = server().url();
    std::uint64_t events = 0;
    for (auto _ : state) {
        // Made anew in each iteration so no total or count carries over. The callbacks below hold
        // it by reference: on_head stores the total that on_chunk needs for its percentage.
        records::FfmpegDownloadProgress progress { .row_key = "bench", .status = "downloading" };
        services::DownloadRequest request {
            .url = platform::Url::own(url),
            .destination = bench_dir() / "ombrix.bin",
            .on_head = [&](services::DownloadHead const& head) { progress.total = head.total; },
            // The event text each chunk costs, as the real job writes it.
            .on_chunk =
                [&](services::DownloadProgress const& chunk) {
                    progress.downloaded = chunk.downloaded;
                    progress.percent = commands::download_percent(chunk.downloaded, progress.total);
                    auto text = json::to_json(progress);
                    // Keeps the compiler from dropping the serialisation, whose result nothing
                    // else uses.
                    benchmark::DoNotOptimize(text);
                    ++events;
                },
            .is_cancelled = [] { return commands::is_download_canceled("bench"); },
        };
        auto const result = services::download_file(request);
        if (!result)
            state.SkipWithError(result.error().message.c_str());
    }
    // events adds up over all iterations, and kAvgIterations divides it by their number: 1000
    // events in 5 iterations would show as 200.
    state.counters["events"] = benchmark::Counter(double(events), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(server().body.size()));
}

void BM_Download256MiB_Curl(benchmark::State& state)
{
    // Fetches the same URL into a file of its own. The measured time includes starting the shell
    // and curl.
    auto const command = fmt::format("curl -s -o '{}' '{}'", (bench_dir() / "curl.bin").string(), server().url());
    for (auto _ : state)
        run(command);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(server().body.size()));
}

// An archive as large as a build: the FFmpeg libraries of this machine, and the program.
struct Archives {
    fs::path source = bench_dir() / "ffmpeg-build";
    fs::path zip = bench_dir() / "build.zip";
    fs::path tar_xz = bench_dir() / "build.tar.xz";
    fs::path seven = bench_dir() / "build.7z";
    std::uint64_t bytes { 0 };
    Archives()
    {
        fs::create_directories(source / "bin");
        fs::create_directories(source / "lib");
        fs::copy_file("/usr/bin/ffmpeg", source / "bin" / "ffmpeg");
        std::set<fs::path> seen;
        for (auto const& entry : fs::directory_iterator("/usr/lib/x86_64-linux-gnu")) {
            auto const name = entry.path().filename().string();
            // Keeps versioned library names only: "libavcodec.so.60" contains ".so." and passes,
            // while the plain link "libavcodec.so" does not.
            if (!(name.starts_with("libav") || name.starts_with("libsw") || name.starts_with("libx26")
                    || name.starts_with("libcodec2") || name.starts_with("libaom") || name.starts_with("libSvtAv1")
                    || name.starts_with("libvpx") || name.starts_with("libdav1d"))
                || name.find(".so.") == std::string::npos)
                continue;
            // Several links can lead to one library. Resolving them first and remembering the real
            // path copies each file once; a second copy_file to the same target would throw.
            auto const real = fs::canonical(entry.path());
            if (!seen.insert(real).second || !fs::is_regular_file(real))
                continue;
            fs::copy_file(real, source / "lib" / real.filename());
        }
        // Counts the unpacked size, not the archive size, so throughput is comparable between
        // formats.
        for (auto const& entry : fs::recursive_directory_iterator(source))
            if (entry.is_regular_file())
                bytes += entry.file_size();
        auto const dir = bench_dir().string();
        // Changing into the folder first makes the entries start with ffmpeg-build/ instead of the
        // temporary path.
        run(fmt::format("cd '{}' && 7zz a -tzip -mx=5 -bd -bso0 build.zip ffmpeg-build", dir));
        run(fmt::format("cd '{}' && tar -cf - ffmpeg-build | xz -T0 -6 > build.tar.xz", dir));
        run(fmt::format("cd '{}' && 7zz a -t7z -mx=5 -bd -bso0 build.7z ffmpeg-build", dir));
        // Goes to stderr, apart from the results the benchmark library prints to stdout. The shift
        // by 20 rounds down to whole MiB.
        fmt::print(stderr, "archive content: {} MiB; zip {} MiB, tar.xz {} MiB, 7z {} MiB\n", bytes >> 20,
            fs::file_size(zip) >> 20, fs::file_size(tar_xz) >> 20, fs::file_size(seven) >> 20);
    }
};

Archives& archives()
{
    static Archives instance;
    return instance;
}

// Empties and recreates the named folder, so an unpacking never meets files of the previous
// iteration. A folder that does not exist yet is no error for remove_all.
fs::path fresh(std::string const& name)
{
    auto const folder = bench_dir() / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

void unpack_ours(benchmark::State& state, fs::path const& archive, services::ArchiveFormat format)
{
    for (auto _ : state) {
        // Deleting the previous output can take long, so it is kept out of the measured time.
        state.PauseTiming();
        auto const folder = fresh("out-ours");
        state.ResumeTiming();
        if (auto unpacked = services::unpack_archive(archive, format, folder); !unpacked)
            state.SkipWithError(unpacked.error().message.c_str());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(archives().bytes));
}

void unpack_tool(benchmark::State& state, std::string const& command_format, fs::path const& archive)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto const folder = fresh("out-tool");
        state.ResumeTiming();
        // fmt::runtime is needed because the format is not known at compile time. The named
        // arguments let each tool place archive and folder in its own order.
        run(fmt::format(fmt::runtime(command_format), fmt::arg("archive", archive.string()),
            fmt::arg("folder", folder.string())));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(archives().bytes));
}

// archives() is evaluated before unpack_ours is entered, so whichever unpack benchmark runs first
// builds the archives, outside its timing loop.
void BM_Unpack_Zip_Ombrix(benchmark::State& s) { unpack_ours(s, archives().zip, services::ArchiveFormat::zip); }
void BM_Unpack_Zip_Bsdtar(benchmark::State& s) { unpack_tool(s, "bsdtar -xf '{archive}' -C '{folder}'", archives().zip); }
// 7zz wants the folder joined to -o without a space, so the quotes enclose the whole option. -y
// answers its prompts, which would otherwise wait for input.
void BM_Unpack_Zip_7zz(benchmark::State& s) { unpack_tool(s, "7zz x -y -bd -bso0 '-o{folder}' '{archive}'", archives().zip); }
void BM_Unpack_TarXz_Ombrix(benchmark::State& s) { unpack_ours(s, archives().tar_xz, services::ArchiveFormat::tar_xz); }
void BM_Unpack_TarXz_Bsdtar(benchmark::State& s) { unpack_tool(s, "bsdtar -xf '{archive}' -C '{folder}'", archives().tar_xz); }
void BM_Unpack_7z_Ombrix(benchmark::State& s) { unpack_ours(s, archives().seven, services::ArchiveFormat::seven_zip); }
void BM_Unpack_7z_Bsdtar(benchmark::State& s) { unpack_tool(s, "bsdtar -xf '{archive}' -C '{folder}'", archives().seven); }
void BM_Unpack_7z_7zz(benchmark::State& s) { unpack_tool(s, "7zz x -y -bd -bso0 '-o{folder}' '{archive}'", archives().seven); }

}

// Real time is needed for a fair comparison: the tools work in child processes, whose CPU time the
// benchmark's own thread does not show.
BENCHMARK(BM_Download256MiB_Ombrix)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Download256MiB_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Unpack_Zip_Ombrix)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Unpack_Zip_Bsdtar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Unpack_Zip_7zz)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Unpack_TarXz_Ombrix)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Unpack_TarXz_Bsdtar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Unpack_7z_Ombrix)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Unpack_7z_Bsdtar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Unpack_7z_7zz)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
