// Build downloads against a loopback server: Debian's ffmpeg packed at test time in each
// supported form, downloaded with its progress events, installed, run and activated; the
// refusals, the cancellations and the row's state after each outcome.

#include "framework/runtime/runtime.hpp"
#include "src/commands/ffmpeg_download.hpp"
#include "src/services/download.hpp"
#include "src/services/download_paths.hpp"
#include "src/services/ffmpeg_install.hpp"
#include "src/storage/db.hpp"
#include "src/storage/ffmpeg_catalogue.hpp"
#include "src/storage/ffmpeg_store.hpp"
#include "src/storage/ffmpeg_versions.hpp"
#include "tests/download/support.hpp"
#include "tests/support/archive_fixtures.hpp"
#include "tests/support/download_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/proc_scan.hpp"

#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <sys/mount.h>
#include <thread>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace ombrix::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

std::string run_version(fs::path const& executable)
{
    std::string output;
    FILE* pipe = ::popen(fmt::format("'{}' -version 2>&1", executable.string()).c_str(), "r");
    if (!pipe)
        return "popen failed";
    char buffer[4096];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    ::pclose(pipe);
    return output;
}

// The download fixture with the version table.
class Downloads : public tests::DownloadFixture {
protected:
    Downloads()
        : DownloadFixture("ffmpeg-download-progress")
    {
    }
    void SetUp() override
    {
        DownloadFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(storage::init_ffmpeg_versions(*m_pool, [] { return std::int64_t(1); }));
    }

    fs::path ffmpeg_folder() const { return data_folder() / "ffmpeg"; }
    fs::path row_folder(std::string_view key) const { return row_download_folder(ffmpeg_folder(), key); }

    // A catalogue row, as a catalogue on this host writes it: the key joins source, os,
    // version, arch and URL.
    std::string add_row(std::optional<std::string> url, std::string state = "not_downloaded", int installed = 0,
        int active = 0)
    {
        auto const key = fmt::format("builtin|linux|7.1|x86_64|{}", url.value_or(""));
        EXPECT_TRUE(m_pool->execute("INSERT INTO ffmpeg_versions (row_key, source, os, version, download_url, arch, "
                                    "local_path, updated_at, download_state, installed, is_active, url_origin) "
                                    "VALUES (?1, 'builtin', 'linux', '7.1', ?2, 'x86_64', '/old/ffmpeg', 1, ?3, ?4, ?5, 'loopback')",
            key, url, state, installed, active));
        return key;
    }

    static std::string add_row_key(std::string const& url) { return "builtin|linux|7.1|x86_64|" + url; }

    // "state installed active local_path"
    std::string row_state(std::string const& key)
    {
        auto const row = storage::get_ffmpeg_version(*m_pool, key).value();
        if (!row)
            return "none";
        return fmt::format("{} {} {} {}", row->download_state, int(row->installed), int(row->is_active),
            row->local_path.value_or("-"));
    }

    Result<std::string> download(std::string const& key)
    {
        return framework::Runtime::global().block_on(download_ffmpeg_version(m_app, key));
    }
    Result<std::monostate> cancel(std::string const& key)
    {
        return framework::Runtime::global().block_on(cancel_ffmpeg_download(key));
    }

    // What a cancelled download leaves: its reply says so, the row is as before it began,
    // the mark is gone.
    void expect_canceled(Result<std::string> const& result, std::string const& key)
    {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "download canceled");
        EXPECT_EQ(row_state(key), "not_downloaded 0 0 /old/ffmpeg");
        EXPECT_FALSE(is_download_canceled(key));
    }

    // The first and the last event exactly, and between them one each time the whole
    // percent the page shows moves on: counting up, with its percent; none without a length.
    void expect_events(std::string const& key, std::uint64_t size, std::optional<std::uint64_t> total)
    {
        auto const texts = m_events->all();
        ASSERT_GE(texts.size(), 2u);
        auto const key_text = Json(key).dump();
        auto const total_text = total ? std::to_string(*total) : "null";
        EXPECT_EQ(texts.front(), fmt::format(R"({{"rowKey":{},"downloaded":0,"total":{},"percent":0,"status":"downloading"}})",
                                     key_text, total_text));
        EXPECT_EQ(texts.back(), fmt::format(R"({{"rowKey":{},"downloaded":{},"total":{},"percent":100,"status":"completed"}})",
                                    key_text, size, total_text));
        std::uint64_t previous = 0;
        double shown = 0;
        for (std::size_t i = 1; i + 1 < texts.size(); ++i) {
            auto const event = Json::parse(texts[i]);
            auto const downloaded = event["downloaded"].get<std::uint64_t>();
            auto const percent = event["percent"].get<double>();
            EXPECT_GT(downloaded, previous);
            EXPECT_EQ(event["status"], "downloading");
            EXPECT_DOUBLE_EQ(percent, download_percent(downloaded, total));
            EXPECT_LE(percent, 100.0);
            EXPECT_GE(std::floor(percent), shown + 1);
            previous = downloaded;
            shown = std::floor(percent);
        }
        if (total && size > 0) {
            EXPECT_EQ(previous, size);
        }
        if (!total) {
            EXPECT_EQ(texts.size(), 2u);
        }
        EXPECT_LE(texts.size(), 102u);
    }

    tests::FileServer m_server;
};

TEST(DownloadNames, FileNameFromTheUrlOrTheRow)
{
    struct Row {
        int line;
        std::optional<std::string> url;
        std::optional<std::string> arch;
        std::string expected;
    };
    Row const rows[] = {
        { __LINE__, "https://h/builds/ffmpeg-7.1-linux64.tar.xz?token=1&x=y", "x64", "ffmpeg-7.1-linux64.tar.xz" },
        // The name follows the last "/", even one inside the query.
        { __LINE__, "https://h/builds/ffmpeg.zip?next=/y.zip", "x64", "y.zip" },
        { __LINE__, "https://h/b/FF mpeg (n\xc3\xa4" "chtlich).zip", "x64", "FF_mpeg__n_chtlich_.zip" },
        { __LINE__, "https://h/b/a%20b.zip#frag", "x64", "a_20b.zip_frag" },
        { __LINE__, "ffmpeg.7z", "x64", "ffmpeg.7z" },
        { __LINE__, "https://h/builds/", "x64", "ffmpeg-builtin-7.1-x64.bin" },
        { __LINE__, "https://h/builds/?q", std::nullopt, "ffmpeg-builtin-7.1-unknown.bin" },
        { __LINE__, std::nullopt, "", "ffmpeg-builtin-7.1-.bin" },
        { __LINE__, "https://h/..", "x64", "ffmpeg_download.bin" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        records::FfmpegVersion version { .source = "builtin", .version = "7.1", .download_url = row.url, .arch = row.arch };
        EXPECT_EQ(ffmpeg_download_file_name(version), row.expected);
    }
}

TEST(DownloadUrls, OnlyHttpsOrLoopbackHttpIsRequested)
{
    struct Row {
        int line;
        std::string url;
        std::string expected; // "" when allowed
    };
    Row const rows[] = {
        { __LINE__, "https://example.invalid/ffmpeg.zip", "" },
        { __LINE__, "HTTPS://example.invalid/ffmpeg.zip", "" },
        { __LINE__, "http://127.0.0.1:9/x.zip", "" },
        { __LINE__, "http://127.8.9.10/x.zip", "" },
        { __LINE__, "http://localhost/x.zip", "" },
        { __LINE__, "http://[::1]:8080/x.zip", "" },
        { __LINE__, "http://example.invalid/x.zip", "plain http is allowed only to a loopback host, not example.invalid" },
        { __LINE__, "http://128.0.0.1/x.zip", "plain http is allowed only to a loopback host, not 128.0.0.1" },
        { __LINE__, "http://127.0.0.1.example.invalid/x", "plain http is allowed only to a loopback host, not 127.0.0.1.example.invalid" },
        { __LINE__, "ftp://127.0.0.1/x.zip", "unsupported URL scheme: ftp (only https is allowed)" },
        { __LINE__, "file:///usr/bin/ffmpeg", "unsupported URL scheme: file (only https is allowed)" },
        { __LINE__, "", "invalid URL: the URL is empty" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const checked = services::check_download_url(platform::Url::own(row.url));
        EXPECT_EQ(checked ? "" : checked.error().message, row.expected);
    }
    EXPECT_EQ(services::status_text(404), "404 Not Found");
    EXPECT_EQ(services::status_text(299), "299 <unknown status code>");
}

TEST_F(Downloads, EveryBuildFormatDownloadsInstallsRunsAndActivates)
{
    auto const& exe = tests::system_ffmpeg_bytes();
    std::string const readme = "a build for tests\n";
    auto const packed = [&](std::string const& name, auto pack) {
        auto const path = m_dir / name;
        pack(path);
        m_server.add(name, tests::read_bytes(path));
    };
    auto const zip = [&](tests::ZipMethod method) {
        return [&, method](fs::path const& p) {
            tests::write_bytes(p, tests::zip_bytes({ { "ffmpeg-7.1/", "", tests::ZipMethod::store },
                                      { "ffmpeg-7.1/README.txt", readme, method }, { "ffmpeg-7.1/bin/ffmpeg", exe, method } }));
        };
    };
    auto const tar = [&](char const* filter) {
        return [&, filter](fs::path const& p) {
            tests::write_archive(p, "pax", filter,
                { { .name = "ffmpeg-7.1/", .kind = tests::ArchiveEntry::folder },
                    { .name = "ffmpeg-7.1/README.txt", .data = readme }, { .name = "ffmpeg-7.1/ffmpeg", .data = exe } });
        };
    };
    packed("deflate.zip", zip(tests::ZipMethod::deflate));
    packed("bzip2.zip", zip(tests::ZipMethod::bzip2));
    packed("zstd.zip", zip(tests::ZipMethod::zstd));
    packed("stored.zip", zip(tests::ZipMethod::store));
    packed("ffmpeg-7.1.tar.xz", tar("xz"));
    packed("ffmpeg-7.1.txz", tar("xz"));
    packed("ffmpeg-7.1.tar.gz", tar("gzip"));
    packed("ffmpeg-linux64.gz", [&](fs::path const& p) { tests::write_gzip(p, exe); });
    packed("ffmpeg-7.1.7z", [&](fs::path const& p) {
        tests::write_archive(p, "7zip", "", { { .name = "ffmpeg-7.1/bin/ffmpeg", .data = exe } });
    });

    struct Row {
        int line;
        std::string file;
        std::string executable; // below the row's extraction folder
    };
    Row const rows[] = {
        { __LINE__, "deflate.zip", "ffmpeg-7.1/bin/ffmpeg" },
        { __LINE__, "bzip2.zip", "ffmpeg-7.1/bin/ffmpeg" },
        { __LINE__, "zstd.zip", "ffmpeg-7.1/bin/ffmpeg" },
        { __LINE__, "stored.zip", "ffmpeg-7.1/bin/ffmpeg" },
        { __LINE__, "ffmpeg-7.1.tar.xz", "ffmpeg-7.1/ffmpeg" },
        { __LINE__, "ffmpeg-7.1.txz", "ffmpeg-7.1/ffmpeg" },
        { __LINE__, "ffmpeg-7.1.tar.gz", "ffmpeg-7.1/ffmpeg" },
        { __LINE__, "ffmpeg-linux64.gz", "ffmpeg" },
        { __LINE__, "ffmpeg-7.1.7z", "ffmpeg-7.1/bin/ffmpeg" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        m_events->texts.clear();
        // Installed and active before: the download takes both away until it succeeds.
        auto const key = add_row(m_server.url("/files/" + row.file), "downloaded", 1, 1);
        auto const result = download(key);
        ASSERT_TRUE(result) << result.error().message;
        auto const executable = services::extraction_folder(ffmpeg_folder(), key) / row.executable;
        EXPECT_EQ(*result, executable.string());
        EXPECT_EQ(row_state(key), "downloaded 1 0 " + *result);
        auto const size = tests::read_bytes(m_dir / row.file).size();
        expect_events(key, size, size);
        // The download stays beside the extraction, whole, with no part file left.
        EXPECT_EQ(fs::file_size(row_folder(key) / row.file), size);
        EXPECT_FALSE(fs::exists(row_folder(key) / (row.file + ".part")));
        EXPECT_THAT(run_version(executable), StartsWith("ffmpeg version"));
        ASSERT_TRUE(storage::activate_ffmpeg_version_row(*m_pool, key, [] { return std::int64_t(2); }));
        EXPECT_EQ(row_state(key), "downloaded 1 1 " + *result);
        EXPECT_FALSE(is_download_canceled(key));
    }
    // Exactly one row is active: the last one activated.
    auto active = m_pool->query("SELECT row_key FROM ffmpeg_versions WHERE is_active = 1").value();
    EXPECT_EQ(active.fetch_all([](storage::Row const& r) { return std::string(r.text(0)); }).value(),
        std::vector<std::string> { add_row_key(m_server.url("/files/ffmpeg-7.1.7z")) });
}

// A row keeps where its URL came from. Rows a remote catalogue wrote, naming this host in any
// form, are never fetched, nor is a row an older build wrote (it kept no origin); the same
// URL from a catalogue on this host is.
TEST_F(Downloads, ARowARemoteCatalogueNamedNeverReachesThisHost)
{
    auto const base = m_server.base();
    auto const port = base.substr(base.rfind(':'));
    auto const write = [&](std::string const& url, std::string origin) {
        records::FfmpegSourceEntry entry { .source = "remote", .os = "linux", .version = "7.1", .download_url = url, .arch = "x86_64",
            .url_origin = std::move(origin) };
        EXPECT_TRUE(storage::write_ffmpeg_catalogue(*m_pool, { entry }, 2));
        return records::ffmpeg_source_row_key(entry);
    };
    for (auto const* host : { "127.0.0.1", "127.1", "2130706433", "0x7f.0.0.1", "[::ffff:127.0.0.1]", "localhost", "api.localhost",
             "0.0.0.0" }) {
        SCOPED_TRACE(host);
        auto const key = write(fmt::format("http://{}{}/files/ffmpeg.zip", host, port), "remote");
        auto const got = download(key);
        ASSERT_FALSE(got.has_value());
        EXPECT_THAT(got.error().message, StartsWith("a request to a remote host may not lead to a loopback host"));
        EXPECT_THAT(row_state(key), StartsWith("failed "));
        EXPECT_EQ(m_server.requests(), 0);
    }
    auto const url = m_server.url("/files/ffmpeg.zip");
    auto const older = write(url, "remote");
    ASSERT_TRUE(m_pool->execute("UPDATE ffmpeg_versions SET url_origin = NULL WHERE row_key = ?1", older));
    EXPECT_FALSE(download(older).has_value());
    EXPECT_EQ(m_server.requests(), 0);

    auto const here = write(url, "loopback");
    EXPECT_FALSE(download(here).has_value()); // nothing is served there
    EXPECT_EQ(m_server.requests(), 1);
}

TEST_F(Downloads, ProgressFollowsWhatTheResponseAnnounces)
{
    auto const& exe = tests::system_ffmpeg_bytes();
    auto const archive = tests::zip_bytes({ { "bin/ffmpeg", exe } });
    m_server.add("ffmpeg.zip", archive);

    // No length: total null, percent 0 until "completed".
    auto const chunked = add_row(m_server.url("/chunked/ffmpeg.zip"));
    auto const result = download(chunked);
    ASSERT_TRUE(result) << result.error().message;
    expect_events(chunked, archive.size(), std::nullopt);

    // A body longer than announced: the announced bytes are the body, percent stops at 100.
    m_events->texts.clear();
    tests::RawServer longer(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}{}",
        archive.size(), archive, std::string(100'000, 'x')));
    auto const key = add_row(longer.url("/ffmpeg.zip"));
    ASSERT_TRUE(download(key));
    expect_events(key, archive.size(), archive.size());
    EXPECT_EQ(tests::read_bytes(row_folder(key) / "ffmpeg.zip"), archive);

    // Length 0: the first and the last event, then the installation fails on the empty file.
    m_events->texts.clear();
    tests::RawServer empty("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    auto const zero = add_row(empty.url("/empty.zip"));
    auto const failed = download(zero);
    ASSERT_FALSE(failed);
    auto const k = Json(zero).dump();
    EXPECT_THAT(m_events->all(),
        ::testing::ElementsAre(
            fmt::format(R"({{"rowKey":{},"downloaded":0,"total":0,"percent":0,"status":"downloading"}})", k),
            fmt::format(R"({{"rowKey":{},"downloaded":0,"total":0,"percent":100,"status":"completed"}})", k)));
    EXPECT_THAT(row_state(zero), StartsWith("failed 0 0"));
    EXPECT_TRUE(fs::is_empty(row_folder(zero)));
}

TEST_F(Downloads, RefusalsAndFailuresLeaveTheRowFailedWithoutAFile)
{
    auto const missing = add_row(m_server.url("/files/nothing.zip"));
    auto const not_found = download(missing);
    ASSERT_FALSE(not_found);
    EXPECT_EQ(not_found.error().message, "download failed with status 404 Not Found");
    EXPECT_EQ(row_state(missing), "failed 0 0 /old/ffmpeg");
    EXPECT_TRUE(fs::is_directory(ffmpeg_folder()));
    EXPECT_TRUE(!fs::exists(row_folder(missing)) || fs::is_empty(row_folder(missing)));
    EXPECT_TRUE(m_events->all().empty());

    // A redirect may not lead away from the rule either; nothing is asked of that host.
    auto const away = add_row(m_server.url("/away"));
    EXPECT_EQ(download(away).error().message, "plain http is allowed only to a loopback host, not example.invalid");
    EXPECT_EQ(m_server.redirects(), 1);
    EXPECT_EQ(row_state(away), "failed 0 0 /old/ffmpeg");

    // Cancelled is the error's code, not a word in its text.
    auto const named = add_row("http://cancel.example/ffmpeg.zip");
    EXPECT_EQ(download(named).error().message, "plain http is allowed only to a loopback host, not cancel.example");
    EXPECT_EQ(row_state(named), "failed 0 0 /old/ffmpeg");

    auto const refused = add_row("ftp://127.0.0.1/ffmpeg.zip");
    EXPECT_EQ(download(refused).error().message, "unsupported URL scheme: ftp (only https is allowed)");
    EXPECT_EQ(row_state(refused), "failed 0 0 /old/ffmpeg");

    auto const no_url = add_row(std::nullopt);
    EXPECT_EQ(download(no_url).error().message, "download_url is empty");
    EXPECT_EQ(row_state(no_url), "not_downloaded 0 0 /old/ffmpeg");
    EXPECT_EQ(download("no such row").error().message, "ffmpeg version not found");

    // A file that is not a build: the download goes, the row is failed.
    m_server.add("notes.zip", tests::zip_bytes({ { "README", "no executable here" } }));
    auto const empty = add_row(m_server.url("/files/notes.zip"));
    EXPECT_EQ(download(empty).error().message, "ffmpeg executable not found after extraction");
    EXPECT_EQ(row_state(empty), "failed 0 0 /old/ffmpeg");
    EXPECT_TRUE(fs::is_empty(row_folder(empty)));
    EXPECT_FALSE(fs::exists(services::extraction_folder(ffmpeg_folder(), empty)));

    // A URL refused by the rule makes no folder from the key that holds it: no secret of
    // it reaches a name on disk.
    for (auto const& url : { "http://user:s3cret@" + m_server.base().substr(7) + "/files/notes.zip",
             std::string("ftp://s3cret@127.0.0.1/ffmpeg.zip"), std::string("http://s3cret.example.invalid/ffmpeg.zip") }) {
        SCOPED_TRACE(url);
        auto const key = add_row(url);
        EXPECT_FALSE(download(key));
        EXPECT_EQ(row_state(key), "failed 0 0 /old/ffmpeg");
        EXPECT_FALSE(fs::exists(row_folder(key)));
        EXPECT_FALSE(fs::exists(services::extraction_folder(ffmpeg_folder(), key)));
    }
    for (auto const& entry : fs::recursive_directory_iterator(data_folder()))
        EXPECT_THAT(entry.path().string(), ::testing::Not(HasSubstr("s3cret")));
}

TEST_F(Downloads, ARowRemovedDuringItsDownloadKeepsTheInstalledFiles)
{
    m_server.add("ffmpeg.zip", tests::zip_bytes({ { "ffmpeg", tests::system_ffmpeg_bytes() } }));
    auto const key = add_row(m_server.url("/files/ffmpeg.zip"));
    m_events->hook = [&](Json const& event) {
        if (event["status"] == "completed") {
            EXPECT_TRUE(m_pool->execute("DELETE FROM ffmpeg_versions WHERE row_key = ?1", key));
        }
    };
    EXPECT_EQ(download(key).error().message, "ffmpeg version not found");
    m_events->hook = nullptr;
    EXPECT_EQ(row_state(key), "none");
    EXPECT_TRUE(fs::exists(services::extraction_folder(ffmpeg_folder(), key) / "ffmpeg"));
}

TEST_F(Downloads, RedirectsAreFollowedTenHopsDeep)
{
    auto const body = std::string(70'000, 'b');
    m_server.add("build.bin", body);
    auto const fetch = [&](int hops) {
        services::DownloadRequest request { .url = platform::Url::own(m_server.url(fmt::format("/redirect/{}/build.bin", hops - 1))),
            .destination = m_dir / fmt::format("hops-{}", hops) };
        auto const result = services::download_file(request);
        return result ? fmt::format("ok {}", result->downloaded) : result.error().message;
    };
    EXPECT_EQ(fetch(10), "ok 70000");
    EXPECT_TRUE(tests::read_bytes(m_dir / "hops-10") == body);
    EXPECT_EQ(fetch(11), "too many redirects (more than 10)");
    EXPECT_FALSE(fs::exists(m_dir / "hops-11"));
    EXPECT_FALSE(fs::exists(m_dir / "hops-11.part"));
}

// The stall limit measures a moving average, so it fires some seconds after the last byte.
TEST_F(Downloads, ABodyAboveTheCapIsRefusedBeforeItIsWrittenOut)
{
    m_server.add("big.bin", std::string(50'000, 'b'));
    struct Row {
        int line;
        std::string path;
        std::optional<std::uintmax_t> part; // the part file's size, none when there is none
    };
    Row const rows[] = {
        // Announced: refused at the head.
        { __LINE__, "/files/big.bin", std::nullopt },
        // Not announced: what was written before the cap goes again.
        { __LINE__, "/chunked/big.bin", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const destination = m_dir / "big.bin";
        auto const result = services::download_file({ .url = platform::Url::own(m_server.url(row.path)), .destination = destination, .max_bytes = 20'000 });
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, "response body larger than 20000 bytes");
        EXPECT_FALSE(fs::exists(destination));
        auto part = destination;
        part += ".part";
        EXPECT_EQ(fs::exists(part) ? std::optional(fs::file_size(part)) : std::nullopt, row.part);
        fs::remove(part);
    }
}

TEST_F(Downloads, AServerThatFallsSilentFailsTheDownloadAndLeavesNoPart)
{
    tests::RawServer silent("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'p'),
        std::chrono::seconds(9));
    services::DownloadRequest request {
        .url = platform::Url::own(silent.url("/ffmpeg.zip")), .destination = m_dir / "silent.zip", .stall_timeout = std::chrono::seconds(1)
    };
    auto const result = services::download_file(request);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message, HasSubstr("Timeout"));
    EXPECT_FALSE(fs::exists(m_dir / "silent.zip"));
    EXPECT_FALSE(fs::exists(m_dir / "silent.zip.part"));
}

TEST_F(Downloads, TlsCertificatesAreVerified)
{
    auto const cert = m_dir / "cert.pem";
    auto const key = m_dir / "key.pem";
    ASSERT_EQ(std::system(fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -keyout '{}' -out '{}' -days 1 "
                                      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1",
                              key.string(), cert.string()).c_str()),
        0);
    httplib::SSLServer server(cert.c_str(), key.c_str());
    server.Get("/ffmpeg.zip", [](httplib::Request const&, httplib::Response& response) { response.set_content("x", "a/b"); });
    auto const port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });

    services::DownloadRequest request { .url = platform::Url::own(fmt::format("https://127.0.0.1:{}/ffmpeg.zip", port)),
        .destination = m_dir / "tls.zip" };
    auto const result = services::download_file(request);
    server.stop();
    thread.join();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message, HasSubstr("certificate"));
    EXPECT_FALSE(fs::exists(m_dir / "tls.zip"));
}

TEST_F(Downloads, CancelBeforeTheFirstReadAndAfterCompletion)
{
    m_server.add("ffmpeg.zip", tests::zip_bytes({ { "bin/ffmpeg", tests::system_ffmpeg_bytes() } }));
    struct Row {
        int line;
        std::string status; // the event on which the listener cancels
        std::size_t events;
    };
    Row const rows[] = {
        { __LINE__, "downloading", 1 },
        { __LINE__, "completed", 0 },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        m_events->texts.clear();
        auto const key = add_row(m_server.url("/files/ffmpeg.zip?" + row.status), "downloaded", 1, 1);
        // The page's listener cancels on that event, and the event's sender goes on once the
        // mark is set: the cancel itself answers once the download has let go of the row.
        std::future<Result<std::monostate>> canceled;
        m_events->hook = [&](Json const& event) {
            if (!canceled.valid() && event["status"] == row.status) {
                canceled = std::async(std::launch::async, [&] { return cancel(key); });
                for (int i = 0; i < 2000 && !is_download_canceled(key); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        auto const result = download(key);
        m_events->hook = nullptr;
        ASSERT_TRUE(canceled.valid());
        EXPECT_TRUE(canceled.get());
        expect_canceled(result, key);
        if (row.events) {
            EXPECT_EQ(m_events->all().size(), row.events);
        }
        EXPECT_EQ(Json::parse(m_events->all().back())["status"], row.status);
        // The file is removed, part or whole, and nothing was installed.
        EXPECT_TRUE(fs::is_empty(row_folder(key)));
        EXPECT_FALSE(fs::exists(services::extraction_folder(ffmpeg_folder(), key)));
    }
}

// A download that does not come back to its cancel checks (here, held in its progress
// listener) keeps the row: the cancel says so instead of ok, and the download still ends
// cancelled once it does.
TEST_F(Downloads, ACancelThatFindsTheRowStillBusyFails)
{
    m_server.add("ffmpeg.zip", tests::zip_bytes({ { "bin/ffmpeg", tests::system_ffmpeg_bytes() } }));
    auto const key = add_row(m_server.url("/files/ffmpeg.zip"));
    std::optional<Result<std::monostate>> answer;
    m_events->hook = [&](Json const&) {
        if (!answer)
            answer = framework::Runtime::global().block_on(cancel_ffmpeg_download_within(key, std::chrono::milliseconds(200)));
    };
    auto const result = download(key);
    m_events->hook = nullptr;
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().code, Code::timed_out);
    EXPECT_EQ(answer->error().message, "the download did not stop within 0.2 s; it is still running");
    expect_canceled(result, key);
}

// A cancel that comes once the Download was asked for, before the download holds the row
// (here, while it waits for a database connection), still stops it.
TEST_F(Downloads, ACancelBeforeTheDownloadHoldsTheRowStopsIt)
{
    m_server.add("ffmpeg.zip", tests::zip_bytes({ { "bin/ffmpeg", tests::system_ffmpeg_bytes() } }));
    auto const key = add_row(m_server.url("/files/ffmpeg.zip"));
    std::vector<storage::PooledConnection> held;
    for (int i = 0; i < 6; ++i)
        held.push_back(m_pool->acquire().value());
    auto running = std::async(std::launch::async, [&] { return download(key); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto canceled = std::async(std::launch::async, [&] { return cancel(key); });
    for (int i = 0; i < 2000 && !is_download_canceled(key); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    held.clear();
    EXPECT_TRUE(canceled.get());
    expect_canceled(running.get(), key);
}

namespace {

// A child of this process (any thread's) started with -version: a build's answer at install.
bool version_start_running()
{
    std::error_code error;
    for (auto const& task : fs::directory_iterator("/proc/self/task", error)) {
        std::istringstream children(tests::proc_file(::getpid(), fmt::format("task/{}/children", task.path().filename().string()).c_str()));
        for (pid_t child; children >> child;)
            if (tests::proc_file(child, "cmdline").find(std::string_view("\0-version", 9)) != std::string::npos)
                return true;
    }
    return false;
}

}

// A cancel that comes while the download records its build leaves the build, as the
// download answers with its path; its ok still says the row is free, so it waits for the
// download to let go. The recording is held here by a write lock on the database.
TEST_F(Downloads, ACancelWhileTheBuildIsRecordedAnswersOnceTheRowIsFree)
{
    m_server.add("ffmpeg.zip", tests::zip_bytes({ { "bin/ffmpeg", tests::system_ffmpeg_bytes() } }));
    auto const key = add_row(m_server.url("/files/ffmpeg.zip"));
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(database_file().c_str(), &writer), SQLITE_OK);
    std::atomic<bool> locked = false;
    m_events->hook = [&](Json const& event) {
        if (event["status"] == "completed" && !locked)
            locked = sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    auto running = std::async(std::launch::async, [&] { return download(key); });
    for (int i = 0; i < 2000 && !locked; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(locked);
    // Recording, waiting on the lock, once the build has answered its -version start: that
    // start is waited out (a fast one may end unseen, then the hang limit stands for it).
    auto const executable = services::extraction_folder(ffmpeg_folder(), key) / "bin" / "ffmpeg";
    auto const until = std::chrono::steady_clock::now() + tests::patience;
    while (!fs::exists(executable) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool seen = false;
    for (auto const quiet_until = std::chrono::steady_clock::now() + tests::hang_limit; std::chrono::steady_clock::now() < until;) {
        bool const answering = version_start_running();
        seen = seen || answering;
        if ((seen && !answering) || (!seen && std::chrono::steady_clock::now() >= quiet_until))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    bool running_at_answer = true;
    auto canceled = std::async(std::launch::async, [&] {
        auto answer = cancel(key);
        running_at_answer = is_download_running(key);
        return answer;
    });
    (void)canceled.wait_for(std::chrono::milliseconds(500));
    sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    m_events->hook = nullptr;
    auto const result = running.get();
    EXPECT_TRUE(canceled.get());
    EXPECT_FALSE(running_at_answer);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_THAT(row_state(key), StartsWith("downloaded 1 0 "));
}

// A catalogue row may carry a long text, and every event carries its key: the events of
// one download stay few and small together whatever the key holds, and keep the form the
// page reads.
TEST_F(Downloads, ALongRowKeyKeepsTheEventsSmall)
{
    auto const& exe = tests::system_ffmpeg_bytes();
    auto const archive = tests::zip_bytes({ { "bin/ffmpeg", exe, tests::ZipMethod::store },
        { "pad", std::string(4u << 20, 'p'), tests::ZipMethod::store } });
    m_server.add("ffmpeg.zip", archive);
    auto const url = m_server.url("/files/ffmpeg.zip");
    std::string const version(1u << 20, 'v');
    auto const key = fmt::format("builtin|linux|{}|x86_64|{}", version, url);
    ASSERT_TRUE(m_pool->execute("INSERT INTO ffmpeg_versions (row_key, source, os, version, download_url, arch, "
                                "updated_at, download_state, installed, is_active, url_origin) "
                                "VALUES (?1, 'builtin', 'linux', ?2, ?3, 'x86_64', 1, 'not_downloaded', 0, 0, 'loopback')",
        key, version, url));
    auto const result = download(key);
    ASSERT_TRUE(result) << result.error().message;
    expect_events(key, archive.size(), archive.size());
    std::size_t bytes = 0;
    for (auto const& text : m_events->all())
        bytes += text.size();
    EXPECT_LE(m_events->all().size(), 3u);
    EXPECT_LE(bytes, 3 * key.size() + 1024);

    // An ordinary key: one event for each whole percent at most.
    m_events->texts.clear();
    auto const ordinary = add_row(url);
    ASSERT_TRUE(download(ordinary));
    expect_events(ordinary, archive.size(), archive.size());
    EXPECT_GE(m_events->all().size(), 50u);
}

// A cancel that lands once the job has ended, before the build is recorded, leaves no file
// of the download: neither the unpacked build nor the downloaded archive.
TEST_F(Downloads, ACancelAfterTheJobRemovesTheArchiveToo)
{
    auto const url = m_server.url("/files/ffmpeg-7.1.zip");
    auto const key = add_row(url, "downloading");
    auto const archive = row_folder(key) / "ffmpeg-7.1.zip";
    auto const executable = services::extraction_folder(ffmpeg_folder(), key) / "bin" / "ffmpeg";
    fs::create_directories(archive.parent_path());
    fs::create_directories(executable.parent_path());
    tests::write_bytes(archive, "zip");
    tests::write_bytes(executable, "exe");
    ASSERT_TRUE(cancel(key));

    auto const result = framework::Runtime::global().block_on(
        settle_ffmpeg_download(key, "ffmpeg-7.1.zip", Result<std::string>(executable.string())));
    expect_canceled(result, key);
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_FALSE(fs::exists(services::extraction_folder(ffmpeg_folder(), key)));
}

// Whichever step a cancel stopped, and whatever that step made of it, the page is answered
// with the one text it knows a cancel by.
TEST_F(Downloads, ACancelIsAnsweredWithTheOneCancelText)
{
    auto const key = add_row(m_server.url("/files/ffmpeg-7.1.7z"), "downloading");
    ASSERT_TRUE(cancel(key));
    auto const stopped = Result<std::string>(
        std::unexpected(Error { Code::cancelled, "7z extraction failed: download canceled. try a zip/tar.xz source" }));
    expect_canceled(framework::Runtime::global().block_on(settle_ffmpeg_download(key, "ffmpeg-7.1.7z", stopped)), key);
}

// The test's folder (database and downloads) on a small file system of its own: a full
// disk as the system meets it. Mounting takes root; elsewhere the tests are skipped.
class FullDisk : public Downloads {
protected:
    FullDisk()
        : m_mounted(::mount("ombrix-test", m_dir.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") == 0)
    {
    }
    ~FullDisk() override
    {
        if (m_mounted)
            ::umount2(m_dir.path().c_str(), MNT_DETACH);
    }
    void SetUp() override
    {
        if (!m_mounted)
            GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
        Downloads::SetUp();
    }

    bool m_mounted;
};

// Every file below folder, as "name size".
std::vector<std::string> files_below(fs::path const& folder)
{
    std::vector<std::string> found;
    for (auto const& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            found.push_back(fmt::format("{} {}", entry.path().filename().string(), entry.file_size()));
    return found;
}

// A download whose part file fills the disk, and one whose unpacking does: each says so,
// takes all of its files away again, and the row records the failure; a second try meets
// the same free space as the first.
TEST_F(FullDisk, ADownloadThatFillsTheDiskLeavesNoneOfItsFilesAndTheRowFailed)
{
    struct Row {
        int line;
        std::string name;
        std::string body;
        std::string error_start;
    };
    Row const rows[] = {
        { __LINE__, "ffmpeg.zip", std::string(8u << 20, 'z'),
            "not enough disk space to save the download (ffmpeg.zip.part: No space left on device)" },
        // Small as an archive, too large once unpacked.
        { __LINE__, "unpacks.zip",
            tests::zip_bytes({ { "bin/ffmpeg", tests::system_ffmpeg_bytes() }, { "pad", std::string(8u << 20, '\0') } }),
            "not enough disk space to unpack the archive" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        m_server.add(row.name, row.body);
        auto const key = add_row(m_server.url("/files/" + row.name));
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            tests::LogCapture log;
            auto const result = download(key);
            ASSERT_FALSE(result);
            EXPECT_THAT(result.error().message, StartsWith(row.error_start));
            EXPECT_EQ(row_state(key), "failed 0 0 /old/ffmpeg");
            EXPECT_EQ(files_below(ffmpeg_folder()), std::vector<std::string> {});
            EXPECT_THAT(log.lines(), ::testing::Not(::testing::Contains(HasSubstr("not written"))));
        }
    }
}

TEST_F(Downloads, CancelMidStreamAndASecondDownloadOfARunningRow)
{
    m_server.add("ffmpeg.zip", std::string(200'000, 'z'));
    auto const key = add_row(m_server.url("/slow/ffmpeg.zip"));
    auto running = std::async(std::launch::async, [&] { return download(key); });
    // The first piece has arrived; the server now holds the rest back.
    ASSERT_TRUE(m_events->wait_for(2));

    EXPECT_EQ(download(key).error().message, "download already in progress");
    EXPECT_EQ(row_state(key), "downloading 0 0 /old/ffmpeg");

    // What the next download of the row will fetch; the running one has read its URL.
    m_server.add("again.zip", tests::zip_bytes({ { "ffmpeg", tests::system_ffmpeg_bytes() } }));
    ASSERT_TRUE(m_pool->execute("UPDATE ffmpeg_versions SET download_url = ?1 WHERE row_key = ?2",
        m_server.url("/files/again.zip"), key));

    ASSERT_TRUE(cancel("  " + key + "\t"));
    // The cancel answers once the download, which it reaches while the server is silent,
    // has let go of the row.
    EXPECT_FALSE(is_download_running(key));
    EXPECT_EQ(row_state(key), "not_downloaded 0 0 /old/ffmpeg");
    for (auto const& text : m_events->all())
        EXPECT_EQ(Json::parse(text)["status"], "downloading");
    // So a Download right after the Cancel starts.
    auto const again = download(key);
    EXPECT_TRUE(again) << again.error().message;
    ASSERT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    m_server.release();
    auto const first = running.get();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "download canceled");
    EXPECT_EQ(row_state(key).substr(0, 13), "downloaded 1 ");
    EXPECT_TRUE(fs::exists(row_folder(key) / "again.zip"));
    EXPECT_FALSE(fs::exists(row_folder(key) / "ffmpeg.zip"));
    EXPECT_FALSE(fs::exists(row_folder(key) / "ffmpeg.zip.part"));
}

// A cancel that comes before the server has answered, or while the build unpacks, ends
// the download at once: the reply and the row both say canceled, and no file stays.
TEST_F(Downloads, CancelBeforeTheHeadAndDuringTheUnpacking)
{
    auto const wait_until = [&](std::function<bool()> const& condition) {
        for (int i = 0; i < 2000 && !condition(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return condition();
    };
    {
        // Accepts the request and says nothing for five seconds.
        tests::RawServer mute("", std::chrono::seconds(5));
        auto const key = add_row(mute.url("/ffmpeg.zip"));
        auto running = std::async(std::launch::async, [&] { return download(key); });
        ASSERT_TRUE(wait_until([&] { return row_state(key).starts_with("downloading"); }));
        ASSERT_TRUE(cancel(key));
        // Ok once the row is free: the download has let go of it by then.
        EXPECT_FALSE(is_download_running(key));
        ASSERT_EQ(running.wait_for(std::chrono::seconds(4)), std::future_status::ready);
        expect_canceled(running.get(), key);
        EXPECT_TRUE(fs::is_empty(row_folder(key)));
    }

    // Zeros that take a while to write, then the executable.
    tests::write_archive(m_dir / "slow.tar.gz", "pax", "gzip",
        { { .name = "zeros", .data = std::string(256u << 20, '\0') },
            { .name = "bin/ffmpeg", .data = tests::system_ffmpeg_bytes() } });
    m_server.add("slow.tar.gz", tests::read_bytes(m_dir / "slow.tar.gz"));
    auto const key = add_row(m_server.url("/files/slow.tar.gz"));
    auto const extracted = services::extraction_folder(ffmpeg_folder(), key);
    auto running = std::async(std::launch::async, [&] { return download(key); });
    ASSERT_TRUE(wait_until([&] { return fs::exists(extracted) || running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    ASSERT_TRUE(cancel(key));
    EXPECT_FALSE(is_download_running(key));
    expect_canceled(running.get(), key);
    EXPECT_FALSE(fs::exists(extracted));
    EXPECT_TRUE(fs::is_empty(row_folder(key)));
}

// Without a Content-Length nothing says when a body ends: it is held to the unpacking cap.
TEST_F(Downloads, ABodyWithoutALengthStopsAtTheCap)
{
    m_server.add("big.zip", std::string(300'000, 'z'));
    records::FfmpegVersion row { .source = "builtin", .version = "7.1" };
    auto const key = add_row(m_server.url("/chunked/big.zip"));
    auto const result = download_ffmpeg_archive_blocking(m_app, row, platform::Url::own(m_server.url("/chunked/big.zip")), key,
        { .max_bytes = 100'000 });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "download sent no Content-Length and passed the cap of 100000 bytes");
    auto const file = row_folder(key) / ffmpeg_download_file_name(row);
    EXPECT_FALSE(fs::exists(file));

    // With its length announced the same body is taken whole, then found to be no archive,
    // and goes again.
    auto const announced = download_ffmpeg_archive_blocking(m_app, row, platform::Url::own(m_server.url("/files/big.zip")), key,
        { .max_bytes = 100'000 });
    ASSERT_FALSE(announced);
    EXPECT_THAT(announced.error().message, StartsWith("unsupported archive format"));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(Downloads, CancelCommandTrimsAndKeepsTheMarkForAnUnknownRow)
{
    auto const key = add_row(m_server.url("/files/x.zip"), "downloaded", 1, 1);
    EXPECT_EQ(cancel(" \t\xe3\x80\x80").error().message, "row_key is required");
    EXPECT_EQ(cancel("not a row").error().message, "ffmpeg version not found");
    EXPECT_TRUE(is_download_canceled("not a row"));
    clear_download_cancel("not a row");

    // An installed row is reset; its files stay, and the mark waits for its next download.
    EXPECT_TRUE(cancel(key));
    EXPECT_EQ(row_state(key), "not_downloaded 0 0 /old/ffmpeg");
    EXPECT_TRUE(is_download_canceled(key));
    // That download removes the old mark first, so it is not stopped by it.
    m_server.add("x.zip", tests::zip_bytes({ { "ffmpeg", tests::system_ffmpeg_bytes() } }));
    EXPECT_TRUE(download(key));
    EXPECT_FALSE(is_download_canceled(key));
}

// The part file is made new whatever stands at its path: a FIFO does not hang the
// download, and a file linked there keeps its content.
TEST_F(Downloads, WhatStandsAtThePartPathIsReplacedNeverWrittenThrough)
{
    m_server.add("ffmpeg.zip", tests::zip_bytes({ { "bin/ffmpeg", tests::system_ffmpeg_bytes() } }));
    auto const mine = m_dir / "mine.txt";
    struct Row {
        int line;
        std::string kind;
    } const rows[] = {
        { __LINE__, "fifo" },
        { __LINE__, "hard link" },
        { __LINE__, "symlink" },
        { __LINE__, "stale part" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        tests::write_bytes(mine, "my own notes");
        auto const key = add_row(m_server.url("/files/ffmpeg.zip?" + std::to_string(row.line)));
        auto const part = row_folder(key) / "ffmpeg.zip.part";
        fs::create_directories(part.parent_path());
        if (row.kind == "fifo") {
            ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0);
        } else if (row.kind == "hard link") {
            fs::create_hard_link(mine, part);
        } else if (row.kind == "symlink") {
            fs::create_symlink(mine, part);
        } else {
            tests::write_bytes(part, "half of an older download");
        }
        auto running = std::async(std::launch::async, [&] { return download(key); });
        auto const ended = running.wait_for(std::chrono::seconds(20));
        if (ended != std::future_status::ready) {
            // A writer stuck in its open: a reader lets it go (its writes then fail), so the
            // test can end.
            std::signal(SIGPIPE, SIG_IGN);
            ::close(::open(part.c_str(), O_RDONLY | O_NONBLOCK));
        }
        ASSERT_EQ(ended, std::future_status::ready);
        auto const result = running.get();
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(tests::read_bytes(mine), "my own notes");
        EXPECT_EQ(fs::hard_link_count(mine), 1u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
        EXPECT_EQ(row_state(key).substr(0, 13), "downloaded 1 ");
    }
}

TEST_F(Downloads, RowsWithTheSameFileNameNeverShareAFile)
{
    auto const& exe = tests::system_ffmpeg_bytes();
    m_server.add("a/ffmpeg.zip", tests::zip_bytes({ { "a/ffmpeg", exe } }));
    m_server.add("b/ffmpeg.zip", tests::zip_bytes({ { "b/ffmpeg", exe } }));
    auto const a = add_row(m_server.url("/files/a/ffmpeg.zip"));
    auto const b = add_row(m_server.url("/files/b/ffmpeg.zip"));
    auto first = std::async(std::launch::async, [&] { return download(a); });
    auto second = std::async(std::launch::async, [&] { return download(b); });
    auto const path_a = first.get();
    auto const path_b = second.get();
    ASSERT_TRUE(path_a && path_b);
    EXPECT_THAT(*path_a, ::testing::EndsWith("/a/ffmpeg"));
    EXPECT_THAT(*path_b, ::testing::EndsWith("/b/ffmpeg"));
    EXPECT_NE(row_folder(a), row_folder(b));
    EXPECT_TRUE(fs::exists(row_folder(a) / "ffmpeg.zip"));
    EXPECT_TRUE(fs::exists(row_folder(b) / "ffmpeg.zip"));
}

}
}
