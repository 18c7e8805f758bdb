// The server's catalogue: reply shapes, field aliases, the arch table, the endpoint list,
// and fetches against the loopback stand-in with each kind of failure.

#include "platform/http_status.hpp"
#include "platform/http_client.hpp"
#include "src/services/ffmpeg_sources.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/stand_in_server.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace ombrix::services {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

std::vector<std::string> versions_of(json const& document)
{
    std::vector<std::string> versions;
    for (auto const& row : extract_source_list(document))
        versions.push_back(row.value("version", "?"));
    return versions;
}

TEST(RemoteCatalogue, FindsTheRowsOfEveryReplyShape)
{
    json const a = { { "version", "a" } };
    json const b = { { "version", "b" } };
    struct Case {
        int line;
        json document;
        std::vector<std::string> versions;
    };
    Case const cases[] = {
        { __LINE__, json::array({ a, b }), { "a", "b" } },
        { __LINE__, { { "data", json::array({ a }) } }, { "a" } },
        { __LINE__, { { "data", { { "items", json::array({ b }) } } } }, { "b" } },
        { __LINE__, { { "list", json::array({ a, b }) } }, { "a", "b" } },
        { __LINE__, { { "code", 0 }, { "message", "ok" }, { "data", { { "versions", json::array({ a }) } } } }, { "a" } },
        // Members of the names that are not arrays are passed over.
        { __LINE__, { { "list", { { "x", 1 } } }, { "rows", json::array({ b }) } }, { "b" } },
        { __LINE__, { { "items", json::array({ a }) }, { "list", json::array({ b }) } }, { "b" } },
        // Once `data` exists, the root members are never consulted.
        { __LINE__, { { "data", nullptr }, { "list", json::array({ a }) } }, {} },
        { __LINE__, { { "data", "text" }, { "list", json::array({ a }) } }, {} },
        { __LINE__, { { "data", json::array() }, { "list", json::array({ a }) } }, {} },
        { __LINE__, { { "data", { { "data", json::array({ a }) } } } }, {} },
        { __LINE__, json("just text"), {} },
        { __LINE__, json(42), {} },
        { __LINE__, json::object(), {} },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(versions_of(row.document), row.versions);
    }
}

TEST(RemoteCatalogue, ReadsEachFieldByItsAliases)
{
    struct Case {
        int line;
        char const* row;
        std::optional<records::FfmpegSourceEntry> entry;
    };
    auto entry = [](std::string source, std::string os, std::string version, std::optional<std::string> date,
                     std::string url, std::optional<std::string> arch) {
        return records::FfmpegSourceEntry { std::move(source), std::move(os), std::move(version), std::move(date), std::move(url),
            std::move(arch) };
    };
    Case const cases[] = {
        { __LINE__, R"({"version": " 8.0 ", "downloadUrl": " u ", "source": "S", "os": "Windows", "publishedAt": "2024", "arch": "AMD64"})",
            entry("S", "Windows", "8.0", "2024", "u", "x86_64") },
        { __LINE__, R"({"version": 7, "name": "7.0", "download_url": "u"})", entry("remote", "linux", "7.0", std::nullopt, "u", std::nullopt) },
        { __LINE__, R"({"tag": "t", "url": "u", "provider": "p", "platform": "macos", "published_at": "d", "archRaw": "AArch64"})",
            entry("p", "macos", "t", "d", "u", "arm64") },
        { __LINE__, R"({"name": "n", "link": "u", "vendor": "v", "releaseDate": "d", "architecture": " x64 "})",
            entry("v", "linux", "n", "d", "u", "x86_64") },
        { __LINE__, R"({"version": "1", "assetUrl": "u", "release_date": "d", "cpuArch": "ARMv7"})",
            entry("remote", "linux", "1", "d", "u", "armv7") },
        { __LINE__, R"({"version": "1", "asset_url": "u", "date": "d", "cpu_arch": "x86"})", entry("remote", "linux", "1", "d", "u", "x86") },
        // A blank or non-text alias does not count; the next one does.
        { __LINE__, R"({"version": "  ", "tag": "t", "downloadUrl": null, "url": "u", "source": 3, "provider": "p", "os": "", "arch": true})",
            entry("p", "linux", "t", std::nullopt, "u", std::nullopt) },
        { __LINE__, R"({"version": "   ", "downloadUrl": "u"})", std::nullopt },
        { __LINE__, R"({"version": "1", "downloadUrl": "\t"})", std::nullopt },
        { __LINE__, R"({"version": "1"})", std::nullopt },
        { __LINE__, R"(["1", "u"])", std::nullopt },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(parse_ffmpeg_source_entry(json::parse(row.row), "linux"), row.entry);
    }
}

TEST(RemoteCatalogue, ARowWithATextLongerThanAnyBuildNeedsIsRefused)
{
    struct Case {
        int line;
        std::string_view key;
        std::size_t length;
        bool kept;
    };
    Case const cases[] = {
        { __LINE__, "version", 256, true }, { __LINE__, "version", 257, false },
        { __LINE__, "source", 256, true }, { __LINE__, "vendor", 257, false },
        { __LINE__, "os", 257, false }, { __LINE__, "platform", 256, true },
        { __LINE__, "arch", 257, false }, { __LINE__, "cpu_arch", 256, true },
        { __LINE__, "publishedAt", 257, false },
        { __LINE__, "downloadUrl", 8192, true }, { __LINE__, "downloadUrl", 8193, false },
        { __LINE__, "download_url", 8193, false },
        // Only the text taken counts: "url" comes before this alias.
        { __LINE__, "asset_url", 9000, true },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.line);
        json document = { { "version", "1" }, { "url", "u" } };
        // Blanks around the text are not counted.
        document[std::string(row.key)] = "  " + std::string(row.length, 'a') + "  ";
        EXPECT_EQ(parse_ffmpeg_source_entry(document, "linux").has_value(), row.kept);
    }
}

// Its key holds the URL and names folders: a URL with user information is no row.
TEST(RemoteCatalogue, ARowWhoseUrlCarriesUserInformationIsRefused)
{
    struct Case {
        int line;
        std::string_view url;
        bool kept;
    };
    Case const cases[] = {
        { __LINE__, "http://user:s3cret@127.0.0.1:9/ffmpeg.zip", false },
        { __LINE__, "https://token@builds.example/ffmpeg.zip", false },
        { __LINE__, "https://:pw@builds.example/ffmpeg.zip", false },
        { __LINE__, "https://@builds.example/ffmpeg.zip", false },
        { __LINE__, "https://builds.example/@user/ffmpeg.zip?by=a@b", true },
        { __LINE__, "https://builds.example/ffmpeg.zip", true },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.line);
        json const document = { { "version", "7.1" }, { "downloadUrl", row.url } };
        EXPECT_EQ(parse_ffmpeg_source_entry(document, "linux").has_value(), row.kept);
    }
}

TEST(RemoteCatalogue, ArchTableAndRowKey)
{
    struct Case {
        int line;
        std::string_view text;
        std::string_view arch;
    };
    Case const cases[] = {
        { __LINE__, "aarch64", "arm64" }, { __LINE__, "AArch64", "arm64" }, { __LINE__, "AMD64", "x86_64" },
        { __LINE__, "x64", "x86_64" }, { __LINE__, "X64", "x86_64" }, { __LINE__, "x86_64", "x86_64" },
        { __LINE__, "x86", "x86" }, { __LINE__, "ARMv7", "armv7" }, { __LINE__, "i686", "i686" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(records::normalize_arch(row.text), row.arch);
    }
    records::FfmpegSourceEntry entry { .source = "s", .os = "linux", .version = "1", .published_at = "d", .download_url = "u", .arch = "arm64" };
    EXPECT_EQ(records::ffmpeg_source_row_key(entry), "s|linux|1|arm64|u");
    entry.arch.reset();
    entry.download_url.reset();
    EXPECT_EQ(records::ffmpeg_source_row_key(entry), "s|linux|1||");
}

TEST(RemoteCatalogue, EndpointListFromTheEnvironmentText)
{
    std::vector<std::string> const defaults { "https://api.ombrix.example/api/app/ffmpeg/versions",
        "https://api.ombrix.example/api/app/ffmpeg/latest", "https://api.ombrix.example/api/app/latest/ffmpeg/versions" };
    struct Case {
        int line;
        std::optional<std::string_view> value;
        std::vector<std::string> urls;
    };
    Case const cases[] = {
        { __LINE__, std::nullopt, defaults },
        { __LINE__, "", defaults },
        { __LINE__, " , ,\t,", defaults },
        { __LINE__, " ,  http://a/x  ,, ", { "http://a/x" } },
        { __LINE__, "http://a,http://b,http://a", { "http://a", "http://b", "http://a" } },
        // Unicode white space (an ideographic space) is trimmed too.
        { __LINE__, "\u3000http://a\u3000", { "http://a" } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(parse_ffmpeg_sources_urls(row.value), row.urls);
    }

    setenv("OMBRIX_FFMPEG_SOURCES_URL", " http://one , http://two ", 1);
    EXPECT_THAT(ffmpeg_sources_urls(), ElementsAre("http://one", "http://two"));
    setenv("OMBRIX_FFMPEG_SOURCES_URL", "http://bad\xff", 1);
    EXPECT_EQ(ffmpeg_sources_urls(), defaults);
    unsetenv("OMBRIX_FFMPEG_SOURCES_URL");
    EXPECT_EQ(ffmpeg_sources_urls(), defaults);
}

TEST(RemoteCatalogue, StatusTextsAndQueries)
{
    EXPECT_EQ(ombrix::platform::http_status_reason(404), "Not Found");
    EXPECT_EQ(ombrix::platform::http_status_reason(503), "Service Unavailable");
    EXPECT_EQ(ombrix::platform::http_status_reason(299), std::nullopt);
    EXPECT_EQ(catalogue_query("linux"), "os=linux&limit=5000&offset=0");
    EXPECT_EQ(catalogue_query("a b&c"), "os=a+b%26c&limit=5000&offset=0");
    EXPECT_EQ(platform::append_query("http://h/p", "q=1"), "http://h/p?q=1");
    EXPECT_EQ(platform::append_query("http://h/p?x=y#top", "q=1"), "http://h/p?x=y&q=1#top");
    EXPECT_FALSE(platform::append_query("not a url", "q=1").has_value());
}

// Fetches against the stand-in, each with a short time-out so that a delay goes past it.
class CatalogueFetch : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_server = tests::StandInServer::start(); }
    static void TearDownTestSuite() { s_server.reset(); }
    void SetUp() override { s_server->reset(); }

    static std::string endpoint(std::string_view path) { return s_server->url(path); }
    static std::string versions() { return endpoint("/api/app/ffmpeg/versions"); }
    static std::string latest() { return endpoint("/api/app/ffmpeg/latest"); }
    static std::string latest_versions() { return endpoint("/api/app/latest/ffmpeg/versions"); }

    Result<std::vector<records::FfmpegSourceEntry>> fetch(std::vector<std::string> const& endpoints,
        std::chrono::milliseconds timeout = std::chrono::milliseconds(1500))
    {
        return fetch_ffmpeg_sources("linux", endpoints, { .timeout = timeout, .body_limit = 1024 * 1024 });
    }

    static void set(json switches) { s_server->control("catalogue", switches); }

    static inline std::unique_ptr<tests::StandInServer> s_server;
};

TEST_F(CatalogueFetch, TheFirstEndpointWithRowsAnswersWithTheQueryAppended)
{
    auto const got = fetch({ versions(), latest() });
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_EQ(got->size(), 4u);
    EXPECT_EQ((*got)[0], (records::FfmpegSourceEntry { "stand-in", "linux", "8.1", "2026-04-01", "http://127.0.0.1/builds/ffmpeg-8.1-linux64.tar.xz", "x86_64", "loopback" }));
    EXPECT_EQ((*got)[1].arch, "arm64");
    EXPECT_EQ((*got)[2].arch, "x86_64");
    EXPECT_EQ((*got)[3].os, "windows");

    auto const seen = s_server->requests();
    ASSERT_EQ(seen.size(), 1u) << seen.dump();
    EXPECT_EQ(seen[0]["path"], "/api/app/ffmpeg/versions");
    EXPECT_EQ(seen[0]["query"], (json { { "os", "linux" }, { "limit", "5000" }, { "offset", "0" } }));
}

TEST_F(CatalogueFetch, EveryReplyShapeOfTheServerGivesItsRows)
{
    for (auto const shape : { "array", "data", "data_list", "data_items", "data_rows", "data_versions", "list", "items", "rows",
             "versions", "envelope" }) {
        SCOPED_TRACE(shape);
        set({ { "versions", { { "shape", shape } } } });
        auto const got = fetch({ versions() });
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(got->size(), 4u);
    }
}

TEST_F(CatalogueFetch, DuplicateRowKeysKeepTheFirstRow)
{
    json const rows = json::parse(R"([
        { "source": "s", "version": "1", "url": "u", "arch": "x86_64", "date": "2020-01-01" },
        { "source": "s", "version": "1", "url": "u", "arch": "x86_64", "date": "2021-01-01" },
        { "source": "s", "version": "1", "url": "u", "arch": "AMD64" },
        { "source": "s", "version": "1", "url": "u" }
    ])");
    set({ { "versions", { { "rows", rows }, { "shape", "array" } } } });
    auto const got = fetch({ versions() });
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].published_at, "2020-01-01");
    EXPECT_EQ((*got)[1].arch, std::nullopt);
}

TEST_F(CatalogueFetch, EachFailureKindHasItsText)
{
    struct Case {
        int line;
        json switches;
        std::string text;
    };
    Case const cases[] = {
        { __LINE__, { { "fail", "status" }, { "status", 404 } }, " => http 404 Not Found" },
        { __LINE__, { { "fail", "status" }, { "status", 500 } }, " => http 500 Internal Server Error" },
        { __LINE__, { { "fail", "status" }, { "status", 599 } }, " => http 599 <unknown status code>" },
        { __LINE__, { { "fail", "delay" }, { "delay_ms", 4000 } }, " => request failed: " },
        { __LINE__, { { "fail", "stall_body" }, { "delay_ms", 4000 } }, " => invalid json: " },
        { __LINE__, { { "fail", "not_json" } }, " => invalid json: " },
        { __LINE__, { { "fail", "oversize" }, { "size_bytes", 2 * 1024 * 1024 } }, " => invalid json: response body larger than 1048576 bytes" },
        { __LINE__, { { "fail", "empty" } }, " => empty list payload" },
        { __LINE__, { { "fail", "empty" }, { "shape", "array" } }, " => empty list payload" },
        { __LINE__, { { "raw", R"({"data": null, "list": [{"version": "1", "url": "u"}]})" } }, " => empty list payload" },
        { __LINE__, { { "fail", "no_valid_rows" } }, " => no valid ffmpeg rows" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.line);
        set({ { "versions", row.switches } });
        auto const got = fetch({ versions() });
        ASSERT_FALSE(got.has_value());
        EXPECT_THAT(got.error().message, StartsWith(versions() + row.text));
        EXPECT_THAT(got.error().message, ::testing::Not(HasSubstr("?os=")));
    }
}

// A client that cannot be made fails the fetch at once: no endpoint is asked.
TEST_F(CatalogueFetch, AClientThatCannotBeMadeAsksNoEndpoint)
{
    tests::TempDir dir;
    tests::write_bytes(dir / "empty.pem", "");
    ASSERT_EQ(::mkfifo((dir / "fifo.pem").c_str(), 0600), 0);
    struct Row {
        int line;
        std::string ca_file;
        std::string text;
    };
    Row const rows[] = {
        { __LINE__, (dir / "missing.pem").string(), (dir / "missing.pem").string() + ": No such file or directory" },
        { __LINE__, (dir / "empty.pem").string(), (dir / "empty.pem").string() + ": no certificate in the file" },
        { __LINE__, (dir / "fifo.pem").string(), (dir / "fifo.pem").string() + ": not a regular file" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        std::vector<std::string> const endpoints { versions(), latest() };
        auto const got = fetch_ffmpeg_sources("linux", endpoints, { .timeout = std::chrono::seconds(5) }, { .ca_file = row.ca_file });
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, "failed to create backend client: " + row.text);
        EXPECT_EQ(s_server->requests().size(), 0u);
    }
}

TEST_F(CatalogueFetch, ACatalogueOfMoreRowsThanAnyRealOneIsRefused)
{
    // A third of a megabyte made by the stand-in: under the sanitizers on a busy machine that
    // takes longer than the usual time limit, which is not what this decides.
    constexpr auto generous = std::chrono::seconds(30);
    set({ { "versions", { { "row_count", 10'001 } } } });
    auto const refused = fetch({ versions() }, generous);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, versions() + " => too many rows: 10001 (at most 10000)");

    set({ { "versions", { { "row_count", 10'000 } } } });
    auto const taken = fetch({ versions() }, generous);
    ASSERT_TRUE(taken.has_value()) << taken.error().message;
    EXPECT_EQ(taken->size(), 10'000u);
}

TEST_F(CatalogueFetch, OnlyTheLastFailureSurvivesAndAnEarlyFailureIsForgotten)
{
    set({ { "versions", { { "fail", "status" }, { "status", 500 } } }, { "latest", { { "fail", "not_json" } } },
        { "latest_versions", { { "fail", "empty" } } } });
    auto const all_failed = fetch({ versions(), latest(), latest_versions() });
    ASSERT_FALSE(all_failed.has_value());
    EXPECT_EQ(all_failed.error().message, latest_versions() + " => empty list payload");

    set({ { "latest", json::object() } });
    auto const second = fetch({ versions(), latest(), latest_versions() });
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_EQ(second->size(), 4u);
    auto const seen = s_server->requests();
    // Three asked by the first fetch; the third endpoint not again once the second answered.
    EXPECT_EQ(seen.size(), 5u);
}

TEST_F(CatalogueFetch, ABudgetEndsTheWholeFetchAndAsksNoFurtherEndpoint)
{
    // Each endpoint would answer within its own time-out, but not within the budget.
    set({ { "versions", { { "fail", "delay" }, { "delay_ms", 3000 } } }, { "latest", { { "fail", "delay" }, { "delay_ms", 3000 } } } });
    std::vector<std::string> const endpoints { versions(), latest() };
    auto const got = fetch_ffmpeg_sources("linux", endpoints,
        { .timeout = std::chrono::seconds(8), .body_limit = 1024 * 1024, .budget = std::chrono::milliseconds(400) });
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message, StartsWith(versions() + " => request failed: "));
    EXPECT_THAT(got.error().message, HasSubstr("timed out"));
    EXPECT_EQ(got.error().code, Code::timed_out);
    EXPECT_EQ(s_server->requests().size(), 1u);

    // Without a budget the same time-out is one more endpoint that failed.
    auto const own = fetch_ffmpeg_sources("linux", std::span(endpoints).first(1), { .timeout = std::chrono::milliseconds(400) });
    ASSERT_FALSE(own.has_value());
    EXPECT_THAT(own.error().message, HasSubstr("timed out"));
    EXPECT_EQ(own.error().code, Code::unavailable);
}

TEST_F(CatalogueFetch, ABudgetBoundsEveryRedirectOfARequestTogether)
{
    set({ { "versions", { { "fail", "slow_redirect" }, { "delay_ms", 300 } } } });
    std::vector<std::string> const endpoints { versions(), latest() };
    auto const got = fetch_ffmpeg_sources("linux", endpoints,
        { .timeout = std::chrono::seconds(8), .body_limit = 1024 * 1024, .budget = std::chrono::milliseconds(1000) });
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message, StartsWith(versions() + " => request failed: Timeout was reached"));
    EXPECT_EQ(got.error().code, Code::timed_out);
    // Ended within the budget, far from the end of the redirect chain; the next endpoint not asked.
    auto const seen = s_server->requests();
    EXPECT_LT(seen.size(), 11u) << seen.dump();
    for (auto const& request : seen)
        EXPECT_EQ(request["path"], "/api/app/ffmpeg/versions");
}

TEST_F(CatalogueFetch, WithinTheBudgetARedirectLoopMovesOnToTheNextEndpoint)
{
    set({ { "versions", { { "fail", "slow_redirect" }, { "delay_ms", 0 } } } });
    std::vector<std::string> const endpoints { versions(), latest() };
    auto const got = fetch_ffmpeg_sources("linux", endpoints,
        { .timeout = std::chrono::seconds(8), .body_limit = 1024 * 1024, .budget = std::chrono::seconds(3) });
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->size(), 4u);
    auto const seen = s_server->requests();
    ASSERT_EQ(seen.size(), 12u) << seen.dump();
    EXPECT_EQ(seen[11]["path"], "/api/app/ffmpeg/latest");
}

TEST_F(CatalogueFetch, WithinTheBudgetAFailureOtherThanATimeOutMovesOnToTheNextEndpoint)
{
    set({ { "versions", json::object() } });
    // Nothing listens on port 1: the connection is refused at once.
    std::vector<std::string> const endpoints { "http://127.0.0.1:1/api/app/ffmpeg/versions", versions() };
    auto const got = fetch_ffmpeg_sources("linux", endpoints,
        { .timeout = std::chrono::seconds(8), .body_limit = 1024 * 1024, .budget = std::chrono::milliseconds(2000) });
    ASSERT_TRUE(got.has_value()) << got.error().message;
}

TEST_F(CatalogueFetch, OnlyHttpAndHttpsAreSpokenAndABadUrlIsARequestFailure)
{
    // Which protocols the library would speak is not ours to widen: file and ftp are refused,
    // also where a redirect leads.
    set({ { "versions", { { "raw", "unused" } } } });
    struct Case {
        int line;
        std::string endpoint;
        std::string text;
    };
    Case const cases[] = {
        { __LINE__, "not a url", "not a url => request failed: " },
        { __LINE__, "file:///etc/hostname", "file:///etc/hostname => request failed: " },
        { __LINE__, fmt::format("ftp://127.0.0.1:{}/", s_server->port()), fmt::format("ftp://127.0.0.1:{}/ => request failed: ", s_server->port()) },
        { __LINE__, endpoint("/__redirect?to=file:///etc/hostname"), endpoint("/__redirect?to=file:///etc/hostname") + " => request failed: " },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.line);
        auto const got = fetch({ row.endpoint });
        ASSERT_FALSE(got.has_value());
        EXPECT_THAT(got.error().message, StartsWith(row.text));
    }
    // A redirect to another http endpoint is followed.
    auto const redirected = fetch({ endpoint("/__redirect?to=" + latest()) });
    ASSERT_TRUE(redirected.has_value()) << redirected.error().message;
    EXPECT_EQ(redirected->size(), 4u);
}

TEST_F(CatalogueFetch, AClosedPortIsARequestFailureAndTheNextEndpointIsAsked)
{
    auto const got = fetch({ "http://127.0.0.1:9/api", versions() });
    ASSERT_TRUE(got.has_value()) << got.error().message;
    auto const failed = fetch({ versions(), "http://127.0.0.1:9/api" });
    ASSERT_TRUE(failed.has_value());
    set({ { "versions", { { "fail", "empty" } } } });
    auto const both = fetch({ versions(), "http://127.0.0.1:9/api" });
    ASSERT_FALSE(both.has_value());
    EXPECT_THAT(both.error().message, StartsWith("http://127.0.0.1:9/api => request failed: "));
}

}
}

namespace ombrix::services {
namespace {

TEST(CatalogueTls, AServerWhoseCertificateIsNotTrustedIsARequestFailure)
{
    tests::TempDir dir;
    auto const cert = dir / "cert.pem";
    auto const key = dir / "key.pem";
    auto const command = fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                                     "-addext subjectAltName=IP:127.0.0.1 -keyout {} -out {} 2>/dev/null",
        key.string(), cert.string());
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto server = tests::StandInServer::start({ .tls_cert = cert.string(), .tls_key = key.string() });
    auto const endpoint = server->url("/api/app/ffmpeg/versions");
    ASSERT_THAT(endpoint, StartsWith("https://"));

    std::vector<std::string> const endpoints { endpoint };
    auto const got = fetch_ffmpeg_sources("linux", endpoints, { .timeout = std::chrono::seconds(5) });
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message, StartsWith(endpoint + " => request failed: "));
    EXPECT_THAT(got.error().message, HasSubstr("certificate"));
    // The handshake was refused before any request was sent.
    EXPECT_EQ(server->requests().size(), 0u);

    // Trusted by the client's certificate file, the same server answers.
    auto const trusted = fetch_ffmpeg_sources("linux", endpoints, { .timeout = std::chrono::seconds(5) }, { .ca_file = cert.string() });
    ASSERT_TRUE(trusted.has_value()) << trusted.error().message;
    EXPECT_EQ(trusted->size(), 4u);
}

}
}
