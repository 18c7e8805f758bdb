// The one HTTP client: its URL rule for every hop, redirects it follows and those it
// refuses, and the body cap, against a loopback server.

#include "platform/http_client.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <thread>

namespace {

using namespace ombrix;
using platform::FirstHop;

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
        { __LINE__, "file:///etc/hostname", FirstHop::loopback, "unsupported URL scheme: file (only https is allowed)" },
        { __LINE__, "", FirstHop::this_one, "invalid URL: the URL is empty" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const checked = platform::check_hop_url(row.url, row.first);
        EXPECT_EQ(checked ? "" : checked.error().message, row.expected);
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
        auto const got = platform::http_request({ .url = row.url });
        EXPECT_EQ(got ? std::to_string(got->body.size()) : got.error().message, row.expected);
    }
}

TEST_F(HttpClient, TheTotalTimeOutCoversEveryHopOfTheRequest)
{
    // Each hop is well within the limit; all eight together are not.
    auto const got = platform::http_request({ .url = url("/slow/8"), .total_timeout = std::chrono::milliseconds(1000) });
    ASSERT_FALSE(got.has_value()) << got->body;
    EXPECT_EQ(got.error().code, Code::timed_out);
    EXPECT_THAT(got.error().message, testing::StartsWith("Timeout was reached: "));

    auto const within = platform::http_request({ .url = url("/slow/1"), .total_timeout = std::chrono::seconds(30) });
    ASSERT_TRUE(within.has_value()) << within.error().message;
    EXPECT_EQ(within->body, "done");
}

TEST_F(HttpClient, OnlyATimeOutHasTheTimeOutCode)
{
    auto const looping = platform::http_request({ .url = url("/slow/3"), .max_redirects = 2, .total_timeout = std::chrono::seconds(30) });
    ASSERT_FALSE(looping.has_value());
    EXPECT_EQ(looping.error().message, "too many redirects (more than 2)");
    EXPECT_NE(looping.error().code, Code::timed_out);
}

TEST_F(HttpClient, ARedirectAnsweringAPostIsItsResult)
{
    auto const got = platform::http_request({ .url = redirect_to(url("/body/10")), .body = "{}" });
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
            .url = url(row.path),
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
    auto const within = platform::http_request({ .url = url("/chunked/2500"), .body_cap = 2500 });
    ASSERT_TRUE(within.has_value()) << within.error().message;
    EXPECT_EQ(within->body.size(), 2500u);
}

}
