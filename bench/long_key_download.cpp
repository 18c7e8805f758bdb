// Memory of a build download whose catalogue row carries a 1 MiB version: every progress
// event repeats the row key, so what the events cost together is what a page that is
// behind makes the program hold. The events are kept, as a queue that is not drained keeps
// them; the counters give their number and bytes and the process's peak resident size.

#include "framework/app/app_handle.hpp"
#include "framework/app/app_handle_impl.hpp"
#include "src/commands/ffmpeg_download.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ombrix;

// Resident kibibytes from /proc/self/status: "VmRSS" now, "VmHWM" at the peak.
double status_mib(std::string_view field)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field))
            return std::stod(line.substr(field.size() + 1)) / 1024.0;
    return 0;
}

struct KeptEvents final : framework::AppHandle::Impl {
    std::mutex mutex;
    std::vector<std::string> texts;
    void emit(std::string_view, nlohmann::json payload) override { emit_json_text({}, payload.dump()); }
    void emit_json_text(std::string_view, std::string payload) override
    {
        std::lock_guard lock(mutex);
        texts.push_back(std::move(payload));
    }
    void post(std::function<void()>) override { }
    void window_op(std::string_view, framework::WindowOp) override { }
};

void BM_LongVersionDownload(benchmark::State& state)
{
    std::string pattern = (fs::temp_directory_path() / "ombrix-bench-XXXXXX").string();
    fs::path const dir = ::mkdtemp(pattern.data());
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    // A stored zip of about 11 MiB: the program and filler.
    fs::create_directories(dir / "src" / "bin");
    fs::copy_file("/usr/bin/ffmpeg", dir / "src" / "bin" / "ffmpeg");
    std::ofstream(dir / "src" / "filler", std::ios::binary) << std::string(11u << 20, 'f');
    if (std::system(fmt::format("cd '{}' && zip -q -0 -r '{}' bin filler", (dir / "src").string(), (dir / "build.zip").string()).c_str()) != 0)
        state.SkipWithError("zip failed");
    std::ifstream in(dir / "build.zip", std::ios::binary);
    std::string const body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    httplib::Server server;
    server.Get("/build.zip", [&](httplib::Request const&, httplib::Response& response) {
        response.set_content(body, "application/zip");
    });
    auto const port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    auto const url = fmt::format("http://127.0.0.1:{}/build.zip", port);
    std::string const version(1u << 20, '7');
    records::FfmpegVersion const row { .row_key = fmt::format("builtin|linux|{}|x86_64|{}", version, url),
        .source = "builtin", .os = "linux", .version = version, .download_url = url, .arch = "x86_64" };

    double const rss_before = status_mib("VmRSS:");
    std::size_t events = 0, bytes = 0;
    for (auto _ : state) {
        auto kept = std::make_shared<KeptEvents>();
        auto const result = commands::download_ffmpeg_archive_blocking(framework::AppHandle(kept), row, platform::Url::own(url), row.row_key);
        if (!result)
            state.SkipWithError(result.error().message.c_str());
        events = kept->texts.size();
        bytes = 0;
        for (auto const& text : kept->texts)
            bytes += text.size();
    }
    state.counters["events"] = double(events);
    state.counters["event_MiB"] = double(bytes) / (1 << 20);
    state.counters["rss_before_MiB"] = rss_before;
    state.counters["peak_rss_MiB"] = status_mib("VmHWM:");
    server.stop();
    thread.join();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}
BENCHMARK(BM_LongVersionDownload)->Iterations(1)->Unit(benchmark::kMillisecond);

}
