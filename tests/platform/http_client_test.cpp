// The one HTTP client: its URL rule for every hop, redirects it follows and those it
// refuses, and the body cap, against a loopback server.

#include "platform/http_client.hpp"
#include "src/services/download.hpp"
#include "src/services/ffmpeg_sources.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_certificate.hpp"
#include "tests/support/temp_dir.hpp"

#include <atomic>
#include <clocale>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <unistd.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <functional>
#include <map>
#include <random>
#include <thread>

namespace {

using namespace ombrix;
using platform::FirstHop;
using tests::make_certificate;

TEST(HttpUrlRule, HttpsPlainHttpOnlyBetweenLoopbackHostsAndNeverFromRemoteToLoopback)
{
    struct Row {
        int line;
        std::string_view url;
        FirstHop first;
        std::string expected; // "" when allowed
    };
    Row const rows[] = {
        { __LINE__, "https://api.example.com/x", FirstHop::this_one, "" },
        { __LINE__, "HTTPS://API.example.com/x", FirstHop::remote, "" },
        { __LINE__, "http://127.0.0.1:9/x", FirstHop::this_one, "" },
        { __LINE__, "http://localhost/x", FirstHop::loopback, "" },
        { __LINE__, "http://[::1]:8080/x", FirstHop::loopback, "" },
        { __LINE__, "https://api.example.com/x", FirstHop::loopback, "" },
        { __LINE__, "http://api.example.com/x", FirstHop::loopback, "plain http is allowed only to a loopback host, not api.example.com" },
        { __LINE__, "http://api.example.com/x", FirstHop::this_one, "plain http is allowed only to a loopback host, not api.example.com" },
        // User information would go out as a password and into names made from the URL.
        { __LINE__, "http://127.0.0.1@evil.example/x", FirstHop::this_one, "a URL may not carry user information" },
        { __LINE__, "https://user:secret@api.example.com/x", FirstHop::this_one, "a URL may not carry user information" },
        { __LINE__, "https://user@api.example.com/x", FirstHop::remote, "a URL may not carry user information" },
        { __LINE__, "https://:secret@api.example.com/x", FirstHop::this_one, "a URL may not carry user information" },
        { __LINE__, "https://@api.example.com/x", FirstHop::this_one, "a URL may not carry user information" },
        { __LINE__, "http://user:secret@127.0.0.1:9/x", FirstHop::loopback, "a URL may not carry user information" },
        { __LINE__, "https://api.example.com/@user/x?to=a@b#c@d", FirstHop::this_one, "" },
        { __LINE__, "http://127.0.0.1.evil.example/x", FirstHop::this_one,
            "plain http is allowed only to a loopback host, not 127.0.0.1.evil.example" },
        { __LINE__, "http://127.0.0.1:9/x", FirstHop::remote, "a request to a remote host may not lead to a loopback host (127.0.0.1)" },
        { __LINE__, "https://localhost/x", FirstHop::remote, "a request to a remote host may not lead to a loopback host (localhost)" },
        { __LINE__, "https://[::1]/x", FirstHop::remote, "a request to a remote host may not lead to a loopback host ([::1])" },
        { __LINE__, "ftp://127.0.0.1/x", FirstHop::this_one, "unsupported URL scheme: ftp (only https is allowed)" },
        // Every form of an address of this host is loopback: no remote start reaches it, and
        // plain http may go there from a loopback one.
        { __LINE__, "https://[::ffff:127.0.0.1]/x", FirstHop::remote, "a request to a remote host may not lead to a loopback host ([::ffff:127.0.0.1])" },
        { __LINE__, "https://[0:0:0:0:0:ffff:7f00:1]/x", FirstHop::remote, "a request to a remote host may not lead to a loopback host ([::ffff:127.0.0.1])" },
        { __LINE__, "https://[::ffff:127.8.9.10]/x", FirstHop::remote, "a request to a remote host may not lead to a loopback host ([::ffff:127.8.9.10])" },
        { __LINE__, "https://[::127.0.0.1]/x", FirstHop::remote, "a request to a remote host may not lead to a loopback host ([::127.0.0.1])" },
        { __LINE__, "https://[::ffff:0.0.0.0]/x", FirstHop::remote, "a request to a remote host may not lead to a loopback host ([::ffff:0.0.0.0])" },
        { __LINE__, "https://[::]/x", FirstHop::remote, "a request to a remote host may not lead to a loopback host ([::])" },
        { __LINE__, "https://0.0.0.0/x", FirstHop::remote, "a request to a remote host may not lead to a loopback host (0.0.0.0)" },
        { __LINE__, "https://127.1/x", FirstHop::remote, "a request to a remote host may not lead to a loopback host (127.0.0.1)" },
        { __LINE__, "https://0x7f.0.0.1/x", FirstHop::remote, "a request to a remote host may not lead to a loopback host (127.0.0.1)" },
        { __LINE__, "https://0177.0.0.1/x", FirstHop::remote, "a request to a remote host may not lead to a loopback host (127.0.0.1)" },
        { __LINE__, "https://2130706433/x", FirstHop::remote, "a request to a remote host may not lead to a loopback host (127.0.0.1)" },
        { __LINE__, "https://127.255.255.254/x", FirstHop::remote, "a request to a remote host may not lead to a loopback host (127.255.255.254)" },
        { __LINE__, "https://Api.LOCALHOST/x", FirstHop::remote, "a request to a remote host may not lead to a loopback host (api.localhost)" },
        { __LINE__, "https://localhost./x", FirstHop::remote, "a request to a remote host may not lead to a loopback host (localhost.)" },
        // The library turns a name that is not ASCII into the ASCII one it connects to: that
        // is the name judged.
        { __LINE__, "https://ｌｏｃａｌｈｏｓｔ/x", FirstHop::remote, "a request to a remote host may not lead to a loopback host (localhost)" },
        { __LINE__, "https://ＡＰＩ.ⓛⓞⓒⓐⓛⓗⓞⓢⓣ/x", FirstHop::remote, "a request to a remote host may not lead to a loopback host (api.localhost)" },
        { __LINE__, "https://localhost。/x", FirstHop::remote, "a request to a remote host may not lead to a loopback host (localhost.)" },
        { __LINE__, "https://１２７.０.０.１/x", FirstHop::remote, "a request to a remote host may not lead to a loopback host (127.0.0.1)" },
        { __LINE__, "http://ｌｏｃａｌｈｏｓｔ:9/x", FirstHop::this_one, "" },
        { __LINE__, "https://bücher.example/x", FirstHop::remote, "" },
        { __LINE__, "http://bücher.example/x", FirstHop::this_one, "plain http is allowed only to a loopback host, not xn--bcher-kva.example" },
        { __LINE__, "http://[::ffff:127.0.0.1]:9/x", FirstHop::loopback, "" },
        { __LINE__, "http://0.0.0.0:9/x", FirstHop::this_one, "" },
        { __LINE__, "https://[::ffff:8.8.8.8]/x", FirstHop::remote, "" },
        { __LINE__, "https://128.0.0.1/x", FirstHop::remote, "" },
        { __LINE__, "https://localhost.example/x", FirstHop::remote, "" },
        { __LINE__, "http://[::ffff:8.8.8.8]/x", FirstHop::loopback, "plain http is allowed only to a loopback host, not [::ffff:8.8.8.8]" },
        { __LINE__, "file:///etc/hostname", FirstHop::loopback, "unsupported URL scheme: file (only https is allowed)" },
        { __LINE__, "", FirstHop::this_one, "invalid URL: the URL is empty" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const checked = platform::check_hop_url(row.url, row.first);
        EXPECT_EQ(checked ? "" : checked.error().message, row.expected);
    }
}

// Every spelling of every address of 127.0.0.0/8 (international forms too), generated: a URL a remote reply named
// reaches none of them, and one of this program's own may.
TEST(HttpUrlRule, NoSpellingOfALoopbackAddressPassesARemoteOrigin)
{
    std::mt19937 random(58);
    std::uniform_int_distribution<unsigned> byte(0, 255);
    auto const spell = [&](unsigned b, unsigned c, unsigned d) -> std::string {
        unsigned const whole = (127u << 24) | (b << 16) | (c << 8) | d;
        // Fullwidth digits and ideographic full stops, which the library turns into ASCII.
        auto const wide = [&](std::string const& ascii) {
            std::string out;
            for (char c : ascii)
                out += c == '.' ? std::string(random() % 2 ? "。" : ".") : fmt::format("\xEF\xBC{}", static_cast<char>(0x90 + (c - '0')));
            return out;
        };
        switch (random() % 9) {
        case 0: return fmt::format("127.{}.{}.{}", b, c, d);
        case 1: return fmt::format("0x7f.{:#x}.{:#x}.{:#x}", b, c, d);
        case 2: return fmt::format("0177.0{:o}.0{:o}.0{:o}", b, c, d);
        case 3: return fmt::format("127.{}", whole & 0xFFFFFF);
        case 4: return fmt::format("{}", whole);
        case 5: return fmt::format("{:#x}", whole);
        case 6: return fmt::format("[::ffff:127.{}.{}.{}]", b, c, d);
        case 7: return fmt::format("[::ffff:{:x}:{:x}]", whole >> 16, whole & 0xFFFF);
        default: return wide(fmt::format("127.{}.{}.{}", b, c, d));
        }
    };
    for (int i = 0; i < 500; ++i) {
        auto const host = spell(byte(random), byte(random), byte(random));
        SCOPED_TRACE(host);
        for (auto const* scheme : { "https", "http" }) {
            auto const url = fmt::format("{}://{}:8443/x", scheme, host);
            auto const named = platform::Url::named_by(platform::ReplyOrigin {}, url);
            auto const refused = platform::check_hop_url(named.text(), named.first());
            ASSERT_FALSE(refused.has_value());
            EXPECT_THAT(refused.error().message, testing::StartsWith("a request to a remote host may not lead to a loopback host"));
            auto const own = platform::Url::own(url);
            EXPECT_TRUE(platform::check_hop_url(own.text(), own.first()).has_value());
        }
    }
}

TEST(HttpUrlRule, AStoredOriginReadsBackAndAnUnknownOneIsRemote)
{
    auto const named = platform::Url::named_by(platform::ReplyOrigin {}, "https://a.example/x");
    EXPECT_EQ(named.origin_name(), "remote");
    EXPECT_EQ(platform::Url::own("https://a.example/x").origin_name(), "own");
    for (auto const& [stored, first] : std::vector<std::pair<std::optional<std::string_view>, FirstHop>> {
             { "own", FirstHop::this_one }, { "loopback", FirstHop::loopback }, { "remote", FirstHop::remote },
             { std::nullopt, FirstHop::remote }, { "", FirstHop::remote }, { "Own", FirstHop::remote } }) {
        EXPECT_EQ(platform::Url::restored("https://a.example/x", stored).first(), first) << stored.value_or("<none>");
    }
}

// Redirects by path: /to?url=U answers 302 to U; /body/N answers N bytes, chunked with /chunked/N;
// /slow/N answers after a pause, N redirects before its body.
class HttpClient : public ::testing::Test {
protected:
    HttpClient()
    {
        m_server.Get("/to", [](httplib::Request const& request, httplib::Response& response) {
            response.set_redirect(request.get_param_value("url"), 302);
        });
        m_server.Post("/to", [](httplib::Request const& request, httplib::Response& response) {
            response.set_redirect(request.get_param_value("url"), 307);
            response.set_content("moved", "text/plain");
        });
        // /slow/N waits, then redirects to /slow/N-1; /slow/0 is a body.
        m_server.Get(R"(/slow/(\d+))", [](httplib::Request const& request, httplib::Response& response) {
            auto const left = std::stoul(request.matches[1]);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            if (left == 0)
                response.set_content("done", "text/plain");
            else
                response.set_redirect("/slow/" + std::to_string(left - 1), 302);
        });
        m_server.Get(R"(/body/(\d+))", [](httplib::Request const& request, httplib::Response& response) {
            response.set_content(std::string(std::stoul(request.matches[1]), 'b'), "application/octet-stream");
        });
        m_server.Get(R"(/chunked/(\d+))", [](httplib::Request const& request, httplib::Response& response) {
            auto const size = std::stoul(request.matches[1]);
            response.set_chunked_content_provider("application/octet-stream", [size](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= size) {
                    sink.done();
                    return true;
                }
                std::string const piece(std::min<std::size_t>(1000, size - offset), 'c');
                return sink.write(piece.data(), piece.size());
            });
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~HttpClient() override
    {
        m_server.stop();
        m_thread.join();
    }

    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", m_port, path); }
    std::string redirect_to(std::string_view target) const { return url("/to?url=" + httplib::detail::encode_query_param(std::string(target))); }

    httplib::Server m_server;
    int m_port { 0 };
    std::thread m_thread;
};

TEST_F(HttpClient, EveryHopKeepsToTheRule)
{
    struct Row {
        int line;
        std::string url;
        std::string expected; // the body's size, or the error
    };
    Row const rows[] = {
        { __LINE__, redirect_to(url("/body/10")), "10" },
        { __LINE__, redirect_to(fmt::format("http://localhost:{}/body/12", m_port)), "12" },
        { __LINE__, redirect_to("http://far.example.invalid/package"), "plain http is allowed only to a loopback host, not far.example.invalid" },
        { __LINE__, redirect_to(redirect_to("http://far.example.invalid/")), "plain http is allowed only to a loopback host, not far.example.invalid" },
        { __LINE__, redirect_to("ftp://127.0.0.1/x"), "unsupported URL scheme: ftp (only https is allowed)" },
        { __LINE__, redirect_to(fmt::format("http://user:secret@127.0.0.1:{}/body/10", m_port)), "a URL may not carry user information" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const got = platform::http_request({ .url = platform::Url::own(row.url) });
        EXPECT_EQ(got ? std::to_string(got->body.size()) : got.error().message, row.expected);
    }
}

TEST_F(HttpClient, TheTotalTimeOutCoversEveryHopOfTheRequest)
{
    // Each hop is well within the limit; all eight together are not.
    auto const got = platform::http_request({ .url = platform::Url::own(url("/slow/8")), .total_timeout = std::chrono::milliseconds(1000) });
    ASSERT_FALSE(got.has_value()) << got->body;
    EXPECT_EQ(got.error().code, Code::timed_out);
    EXPECT_THAT(got.error().message, testing::StartsWith("Timeout was reached: "));

    auto const within = platform::http_request({ .url = platform::Url::own(url("/slow/1")), .total_timeout = std::chrono::seconds(30) });
    ASSERT_TRUE(within.has_value()) << within.error().message;
    EXPECT_EQ(within->body, "done");
}

// Failures that may look alike: a limit of time, of redirects, of size. Each row fails, and
// the time-out code is on the time-outs alone.
TEST_F(HttpClient, OnlyATimeOutHasTheTimeOutCode)
{
    struct Row {
        int line;
        platform::HttpRequest request;
        std::string message_start;
        bool timed_out;
    };
    Row const rows[] = {
        { __LINE__, { .url = platform::Url::own(url("/slow/3")), .max_redirects = 2, .total_timeout = std::chrono::seconds(30) },
            "too many redirects (more than 2)", false },
        // The same redirects, each well within the limit, all of them past it.
        { __LINE__, { .url = platform::Url::own(url("/slow/3")), .max_redirects = 2, .total_timeout = std::chrono::milliseconds(600) },
            "Timeout was reached: ", true },
        // One hop that outlasts the limit: the library's own time-out.
        { __LINE__, { .url = platform::Url::own(url("/slow/0")), .total_timeout = std::chrono::milliseconds(100) }, "Timeout was reached: ", true },
        { __LINE__, { .url = platform::Url::own(url("/body/5000")), .total_timeout = std::chrono::seconds(30), .body_cap = 10 },
            "response body larger than 10 bytes", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const got = platform::http_request(row.request);
        ASSERT_FALSE(got.has_value()) << got->body;
        EXPECT_THAT(got.error().message, testing::StartsWith(row.message_start));
        EXPECT_EQ(got.error().code == Code::timed_out, row.timed_out) << got.error().message;
    }
}

TEST_F(HttpClient, ARedirectAnsweringAPostIsItsResult)
{
    auto const got = platform::http_request({ .url = platform::Url::own(redirect_to(url("/body/10"))), .body = "{}" });
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->head.status, 307);
    EXPECT_EQ(got->body, "moved");
}

TEST_F(HttpClient, ABodyAboveTheCapIsRefusedAnnouncedOrNot)
{
    struct Row {
        int line;
        std::string path;
    };
    Row const rows[] = {
        { __LINE__, "/body/5000" },
        { __LINE__, "/chunked/5000" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        bool head_seen = false;
        std::size_t passed = 0;
        auto const got = platform::http_request({
            .url = platform::Url::own(url(row.path)),
            .body_cap = 2500,
            .on_head = [&](platform::HttpHead const&) -> ombrix::Result<platform::BodyStep> {
                head_seen = true;
                return platform::BodyStep::read;
            },
            .on_chunk = [&](std::string_view bytes) -> ombrix::Result<void> {
                passed += bytes.size();
                return {};
            },
        });
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, "response body larger than 2500 bytes");
        // The caller still learns the status of the reply it cannot take.
        EXPECT_TRUE(head_seen);
        EXPECT_LE(passed, 2500u);
    }
    auto const within = platform::http_request({ .url = platform::Url::own(url("/chunked/2500")), .body_cap = 2500 });
    ASSERT_TRUE(within.has_value()) << within.error().message;
    EXPECT_EQ(within->body.size(), 2500u);
}

// A TLS server on 127.0.0.1 with a certificate for far.test and localhost, counting the
// requests that reach it. The client is told that far.test lives at an address of this host,
// as a hostile name server would tell it: a remote name that leads here.
class RemoteName : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(make_certificate(m_dir.path(), "DNS:far.test,DNS:localhost"));
        m_server = std::make_unique<httplib::SSLServer>((m_dir / "cert.pem").c_str(), (m_dir / "key.pem").c_str());
        ASSERT_TRUE(m_server->is_valid());
        m_server->Get("/count", [this](httplib::Request const&, httplib::Response& response) {
            ++m_requests;
            response.set_content("reached", "text/plain");
        });
        m_port = m_server->bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
    }
    void TearDown() override
    {
        if (m_thread.joinable()) {
            m_server->stop();
            m_thread.join();
        }
    }

    Result<platform::HttpResponse> get(std::string const& host, std::string const& address) const
    {
        return platform::HttpClient::create({ .ca_file = (m_dir / "cert.pem").string() })
            .value()
            .request({ .url = platform::Url::own(fmt::format("https://{}:{}/count", host, m_port)),
                .resolve = { fmt::format("far.test:{}:{}", m_port, address) },
                .total_timeout = std::chrono::seconds(20) });
    }

    tests::TempDir m_dir { "ombrix-remote-name" };
    std::unique_ptr<httplib::SSLServer> m_server;
    int m_port { 0 };
    std::thread m_thread;
    std::atomic<int> m_requests { 0 };
};

TEST_F(RemoteName, ThatLeadsToThisHostSendsNoRequestThere)
{
    // The server answers a request that is meant for it.
    auto const local = get("localhost", "127.0.0.1");
    ASSERT_TRUE(local.has_value()) << local.error().message;
    EXPECT_EQ(local->body, "reached");
    ASSERT_EQ(m_requests, 1);

    for (auto const* address : { "127.0.0.1", "0.0.0.0", "[::ffff:127.0.0.1]" }) {
        SCOPED_TRACE(address);
        auto const got = get("far.test", address);
        ASSERT_FALSE(got.has_value()) << got->body;
        EXPECT_EQ(got.error().message, "a request to a remote host may not lead to a loopback address");
        EXPECT_EQ(m_requests, 1);
    }
}

// The world of the tests below, in a network namespace of the test thread's own: 192.0.2.1
// on the loopback interface is the remote host far.test, whose TLS server answers /hello and
// redirects /to?url=U; a TLS server on 127.0.0.1 counts what reaches /count. Its certificate
// names every form of this host's addresses the rows use. Needs root.
struct RemoteWorld {
    explicit RemoteWorld(std::filesystem::path const& folder)
        : cert((folder / "cert.pem").string())
        , key((folder / "key.pem").string())
        , remote(cert.c_str(), key.c_str())
        , local(cert.c_str(), key.c_str())
    {
        remote.Get("/to", [](httplib::Request const& request, httplib::Response& response) {
            response.set_redirect(request.get_param_value("url"), 302);
        });
        remote.Get("/hello", [](httplib::Request const&, httplib::Response& response) { response.set_content("far", "text/plain"); });
        // A catalogue whose rows name this host in several forms.
        remote.Get("/catalogue", [this](httplib::Request const&, httplib::Response& response) {
            nlohmann::json rows = nlohmann::json::array();
            for (auto const& url : catalogue_urls())
                rows.push_back({ { "version", "7.1" }, { "downloadUrl", url } });
            response.set_content(rows.dump(), "application/json");
        });
        local.Get("/count", [this](httplib::Request const&, httplib::Response& response) {
            ++reached;
            response.set_content("reached", "text/plain");
        });
        remote_port = remote.bind_to_any_port("192.0.2.1");
        local_port = local.bind_to_any_port("127.0.0.1");
        remote_thread = std::thread([this] { remote.listen_after_bind(); });
        local_thread = std::thread([this] { local.listen_after_bind(); });
    }
    ~RemoteWorld()
    {
        remote.stop();
        local.stop();
        remote_thread.join();
        local_thread.join();
    }

    static constexpr std::string_view names = "DNS:far.test,DNS:near.test,DNS:localhost,DNS:api.localhost,IP:127.0.0.1,"
                                              "IP:127.0.0.2,IP:0.0.0.0,IP:::ffff:127.0.0.1,IP:::1,IP:192.0.2.1";

    Result<platform::HttpResponse> get(platform::Url url) const
    {
        return platform::HttpClient::create({ .ca_file = cert }).value().request({ .url = std::move(url),
            .resolve = { fmt::format("far.test:{}:192.0.2.1", remote_port), fmt::format("near.test:{}:127.0.0.1", local_port) },
            .connect_timeout = std::chrono::seconds(10),
            .total_timeout = std::chrono::seconds(20) });
    }
    std::string far(std::string_view path) const { return fmt::format("https://far.test:{}{}", remote_port, path); }
    std::string via_far(std::string const& target) const { return far("/to?url=" + httplib::detail::encode_query_param(target)); }
    std::string here(std::string_view host, std::string_view scheme = "https") const
    {
        return fmt::format("{}://{}:{}/count", scheme, host, local_port);
    }
    std::vector<std::string> catalogue_urls() const
    {
        return { here("127.0.0.1"), fmt::format("http://127.0.0.1:{}/admin/delete-all?confirm=yes", local_port), here("[::1]"),
            here("localhost", "http"), here("api.localhost"), here("0x7f.1"), here("[::ffff:127.0.0.1]"), here("0.0.0.0"),
            here("near.test") };
    }

    std::string cert, key;
    httplib::SSLServer remote, local;
    int remote_port { 0 }, local_port { 0 };
    std::thread remote_thread, local_thread;
    std::atomic<int> reached { 0 };
};

// Runs body in a thread of a namespace of its own; the reason when there can be none.
std::string in_remote_namespace(std::filesystem::path const& folder, std::function<void(RemoteWorld&)> const& body)
{
    std::string skipped;
    std::thread([&] {
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
            skipped = fmt::format("no network namespace of our own here: {}", std::strerror(errno));
            return;
        }
        ASSERT_EQ(std::system("ip link set lo up && ip addr add 192.0.2.1/32 dev lo"), 0);
        ASSERT_TRUE(make_certificate(folder, std::string(RemoteWorld::names)));
        RemoteWorld world(folder);
        ASSERT_GT(world.remote_port, 0);
        ASSERT_GT(world.local_port, 0);
        body(world);
    }).join();
    return skipped;
}

// A remote host for real (192.0.2.1, an address kept for documentation, named far.test)
// redirects to this host's addresses in their other forms, and to a name that leads to one.
TEST(RemoteRedirect, ToAnyFormOfAnAddressOfThisHostReachesNothingThere)
{
    tests::TempDir const dir { "ombrix-remote-redirect" };
    auto const skipped = in_remote_namespace(dir.path(), [](RemoteWorld& world) {
        // The remote host answers as one.
        auto const far = world.get(platform::Url::own(world.far("/hello")));
        EXPECT_TRUE(far && far->body == "far") << (far ? far->body : far.error().message);

        struct Row {
            int line;
            std::string host;
            std::string expected;
        };
        Row const rows[] = {
            { __LINE__, "[::ffff:127.0.0.1]", "a request to a remote host may not lead to a loopback host ([::ffff:127.0.0.1])" },
            { __LINE__, "[0:0:0:0:0:ffff:7f00:1]", "a request to a remote host may not lead to a loopback host ([::ffff:127.0.0.1])" },
            { __LINE__, "0.0.0.0", "a request to a remote host may not lead to a loopback host (0.0.0.0)" },
            { __LINE__, "127.1", "a request to a remote host may not lead to a loopback host (127.0.0.1)" },
            // A name that says nothing; the address it leads to does.
            { __LINE__, "near.test", "a request to a remote host may not lead to a loopback address" },
        };
        for (auto const& row : rows) {
            SCOPED_TRACE(row.line);
            auto const got = world.get(platform::Url::own(world.via_far(world.here(row.host))));
            EXPECT_EQ(got ? "reached: " + got->body : got.error().message, row.expected);
            EXPECT_EQ(world.reached, 0);
        }
        // The local server answers a request that began here.
        auto const here = world.get(platform::Url::own(world.here("127.0.0.1")));
        EXPECT_TRUE(here && here->body == "reached") << (here ? here->body : here.error().message);
        EXPECT_EQ(world.reached, 1);
    });
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
}

// A URL a reply named is a fresh request, not a redirect: it still keeps the reply's origin.
TEST(ReplyOrigin, AUrlARemoteReplyNamesReachesNoFormOfThisHost)
{
    tests::TempDir const dir { "ombrix-reply-origin" };
    auto const skipped = in_remote_namespace(dir.path(), [](RemoteWorld& world) {
        auto const reply = world.get(platform::Url::own(world.far("/hello")));
        ASSERT_TRUE(reply.has_value()) << reply.error().message;
        EXPECT_FALSE(reply->origin.loopback());
        // A reply that only a redirect made remote is remote as well.
        auto const redirected = world.get(platform::Url::own(world.via_far(world.far("/hello"))));
        ASSERT_TRUE(redirected.has_value()) << redirected.error().message;
        EXPECT_FALSE(redirected->origin.loopback());

        for (auto const* host : { "127.0.0.1", "127.0.0.2", "127.1", "2130706433", "0x7f.0.0.1", "0177.0.0.1", "[::ffff:127.0.0.1]",
                 "[::1]", "localhost", "localhost.", "api.localhost", "0.0.0.0", "near.test" }) {
            for (auto const* scheme : { "https", "http" }) {
                SCOPED_TRACE(fmt::format("{}://{}", scheme, host));
                auto const got = world.get(platform::Url::named_by(reply->origin, world.here(host, scheme)));
                ASSERT_FALSE(got.has_value()) << got->body;
                EXPECT_THAT(got.error().message, testing::AnyOf(testing::StartsWith("a request to a remote host may not lead to a loopback"),
                                                     testing::StartsWith("plain http is allowed only to a loopback host")));
                EXPECT_EQ(world.reached, 0);
            }
        }

        // What this host's own server names may come back here, as may the program's own URL.
        auto const local = world.get(platform::Url::own(world.here("127.0.0.1")));
        ASSERT_TRUE(local.has_value()) << local.error().message;
        EXPECT_TRUE(local->origin.loopback());
        auto const again = world.get(platform::Url::named_by(local->origin, world.here("localhost")));
        EXPECT_TRUE(again && again->body == "reached") << (again ? again->body : again.error().message);
        EXPECT_EQ(world.reached, 2);
    });
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
}

// The rows of a remote catalogue keep its origin, and the download rule takes it from them:
// none of the URLs it names that lead here is fetched.
TEST(ReplyOrigin, EveryRowOfARemoteCatalogueKeepsItsOrigin)
{
    tests::TempDir const dir { "ombrix-remote-catalogue" };
    auto const skipped = in_remote_namespace(dir.path(), [&dir](RemoteWorld& world) {
        std::vector<std::string> const endpoints { world.far("/catalogue") };
        auto const got = services::fetch_ffmpeg_sources("linux", endpoints, {},
            { .resolve = { fmt::format("far.test:{}:192.0.2.1", world.remote_port), fmt::format("near.test:{}:127.0.0.1", world.local_port) },
                .ca_file = world.cert });
        ASSERT_TRUE(got.has_value()) << got.error().message;
        ASSERT_EQ(got->size(), world.catalogue_urls().size());
        for (auto const& entry : *got) {
            SCOPED_TRACE(*entry.download_url);
            EXPECT_EQ(entry.url_origin, "remote");
            services::DownloadRequest const request { .url = platform::Url::restored(*entry.download_url, entry.url_origin),
                .destination = dir / "build.zip" };
            EXPECT_FALSE(services::download_file(request).has_value());
        }
        EXPECT_EQ(world.reached, 0);
    });
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
}

// Behind a proxy of the environment, on this host or on the remote one: the request to the
// remote host goes through it, and neither a redirect nor a URL a remote reply named reaches
// this host through it, by a literal or by a name that leads here.
TEST(ProxiedRequest, CarriesARemoteRequestAndLetsNothingThroughToThisHost)
{
    tests::TempDir const dir { "ombrix-proxied" };
    auto const skipped = in_remote_namespace(dir.path(), [](RemoteWorld& world) {
        std::map<std::string, std::string> const names { { "far.test", "192.0.2.1" }, { "near.test", "127.0.0.1" }, { "localhost", "127.0.0.1" } };
        // The window's toolkit takes the user's locale, in which the library converts a name
        // that is not ASCII to the one it hands the proxy.
        struct UserLocale {
            UserLocale() { std::setlocale(LC_ALL, "C.UTF-8"); }
            ~UserLocale() { std::setlocale(LC_ALL, "C"); }
        } const user_locale;
        tests::ConnectProxy on_loopback("127.0.0.1", names), on_remote("192.0.2.1", names);
        ASSERT_GT(on_loopback.port(), 0);
        ASSERT_GT(on_remote.port(), 0);
        std::vector<std::unique_ptr<tests::ScopedEnv>> cleared;
        for (auto const* name : { "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "no_proxy", "NO_PROXY" })
            cleared.push_back(std::make_unique<tests::ScopedEnv>(name, std::nullopt));

        for (auto* proxy : { &on_loopback, &on_remote }) {
            for (auto const* variable : { "https_proxy", "HTTPS_PROXY", "ALL_PROXY" }) {
                SCOPED_TRACE(fmt::format("{}={}", variable, proxy->url()));
                tests::ScopedEnv const set(variable, proxy->url());
                auto const before = proxy->targets().size();
                auto const far = world.get(platform::Url::own(world.far("/hello")));
                ASSERT_TRUE(far.has_value()) << far.error().message;
                EXPECT_EQ(far->head.status, 200);
                EXPECT_EQ(far->body, "far");
                // Asked for the address the name was checked by, not the name.
                ASSERT_EQ(proxy->targets().size(), before + 1);
                EXPECT_EQ(proxy->targets().back(), fmt::format("192.0.2.1:{}", world.remote_port));

                for (auto const* host : { "near.test", "127.0.0.1", "localhost", "ｌｏｃａｌｈｏｓｔ" }) {
                    SCOPED_TRACE(host);
                    auto const redirected = world.get(platform::Url::own(world.via_far(world.here(host))));
                    EXPECT_FALSE(redirected.has_value()) << redirected->body;
                    auto const named = world.get(platform::Url::named_by(far->origin, world.here(host)));
                    ASSERT_FALSE(named.has_value()) << named->body;
                    EXPECT_THAT(named.error().message, testing::StartsWith("a request to a remote host may not lead to a loopback"));
                    EXPECT_EQ(world.reached, 0);
                }
                // A request that begins here goes straight here, never through the proxy.
                auto const targets = proxy->targets().size();
                auto const local = world.get(platform::Url::own(world.here("127.0.0.1")));
                EXPECT_TRUE(local && local->body == "reached") << (local ? local->body : local.error().message);
                EXPECT_EQ(proxy->targets().size(), targets);
                world.reached = 0;
            }
        }

        // Past the proxy, the connection is the request's own, and only the proxy's own address
        // and port is the proxy's: a name the library would find leading here on its own look-up
        // (a name server that answered otherwise a moment before: the first answer is ours, the
        // second the library's) reaches no other service of this address. The library takes our
        // answer, where nothing listens.
        {
            tests::ScopedEnv const proxied("https_proxy", on_loopback.url());
            tests::ScopedEnv const past("NO_PROXY", "near.test");
            auto const rebound = platform::HttpClient::create({ .ca_file = world.cert }).value().request({
                .url = platform::Url::named_by(platform::ReplyOrigin {}, world.here("near.test")),
                .resolve = { fmt::format("near.test:{}:192.0.2.1", world.local_port), fmt::format("near.test:{}:127.0.0.1", world.local_port) },
                .connect_timeout = std::chrono::seconds(10),
                .total_timeout = std::chrono::seconds(20) });
            ASSERT_FALSE(rebound.has_value()) << rebound->body;
            EXPECT_THAT(rebound.error().message, testing::HasSubstr(fmt::format("Failed to connect to 192.0.2.1 port {}", world.local_port)));
            EXPECT_EQ(world.reached, 0);
        }

        // NO_PROXY, as the library reads it, sends the request past the proxy.
        tests::ScopedEnv const set("https_proxy", on_loopback.url());
        tests::ScopedEnv const past("NO_PROXY", "far.test");
        auto const before = on_loopback.targets().size();
        auto const direct = world.get(platform::Url::own(world.far("/hello")));
        EXPECT_TRUE(direct && direct->body == "far") << (direct ? direct->body : direct.error().message);
        EXPECT_EQ(on_loopback.targets().size(), before);
    });
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
}

}
