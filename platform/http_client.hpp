#pragma once
// The one HTTP client: a request in, a result out. Every request and every hop of it keeps
// to one rule (check_hop_url), and every address it connects to agrees with it before the
// socket exists; TLS peers are always verified; redirects are followed here, one hop at a
// time, never by the library.

#include "platform/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::platform {

// The parts of an http or https URL the rule looks at; scheme and host in lower case.
struct WebUrl {
    std::string scheme;
    std::string host;
    bool loopback { false };
    // A user name or password before the host, even an empty one ("https://@host/").
    bool user_info { false };
};

// The parts of url, judged by no rule yet.
Result<WebUrl> web_url_parts(std::string_view url);

// Where the request a hop belongs to began: this URL is the first, or an earlier one was.
enum class FirstHop { this_one, loopback, remote };

// https; plain http only to a loopback host and only when the request began at one; a
// request that began at a remote host never reaches a loopback one; no user information.
Result<WebUrl> check_hop_url(std::string_view url, FirstHop first = FirstHop::this_one);

struct HttpRequest;
struct HttpResponse;

// Where a reply came from: remote once any hop of its request went to a remote host. Only the
// client makes a loopback one; any other is remote.
class ReplyOrigin {
public:
    ReplyOrigin() = default;
    bool loopback() const { return m_loopback; }

private:
    friend class HttpClient;
    explicit ReplyOrigin(bool loopback)
        : m_loopback(loopback)
    {
    }
    bool m_loopback { false };
};

// A URL with where it came from, which decides what it may reach. Every request is made from
// one, so a URL a reply named keeps that reply's origin on every hop: one from a remote reply
// never reaches this host, whatever its form or the address its name leads to.
class Url {
public:
    // Empty: a request made from it fails.
    Url() = default;
    // A URL the program or its user set: its own first hop decides.
    static Url own(std::string text) { return Url(std::move(text), FirstHop::this_one); }
    // A URL a reply named.
    static Url named_by(ReplyOrigin origin, std::string text)
    {
        return Url(std::move(text), origin.loopback() ? FirstHop::loopback : FirstHop::remote);
    }
    // How the origin is kept beside a stored URL, and the URL read back: a name that is not one
    // of ours, or none, is remote.
    std::string_view origin_name() const;
    static Url restored(std::string text, std::optional<std::string_view> origin_name);

    std::string const& text() const { return m_text; }
    FirstHop first() const { return m_first; }

private:
    Url(std::string text, FirstHop first)
        : m_text(std::move(text))
        , m_first(first)
    {
    }
    std::string m_text {};
    FirstHop m_first { FirstHop::this_one };
};

struct HttpHead {
    long status { 0 };
    // The length the response announces for its body; none without one (or when chunked).
    std::optional<std::uint64_t> content_length {};
    std::optional<std::string> content_type {};
};

// What the head callback wants done with the body.
enum class BodyStep { read, skip };

struct HttpRequest {
    Url url {};
    // A request with a body is a POST; a redirect answering it is its result, not followed.
    std::optional<std::string> body {};
    // "Name: value" lines.
    std::vector<std::string> headers {};
    int max_redirects { 10 };
    // "host:port:address" answers taken before the resolver's: for a server that stands in
    // for a remote one.
    std::vector<std::string> resolve {};
    // Of each connection.
    std::chrono::milliseconds connect_timeout { std::chrono::seconds(30) };
    // The whole request, every redirect in it; zero for none.
    std::chrono::milliseconds total_timeout { 0 };
    // No byte for this long, waiting for the head or within the body, fails the request;
    // zero for no such limit.
    std::chrono::seconds stall_timeout { 30 };
    // More body than this (announced or received) fails the request before it is passed on.
    std::uint64_t body_cap { 4 * 1024 * 1024 };
    std::size_t buffer_size { 32 * 1024 };
    // The head of the final response (not an interim one, not a followed redirect). An
    // error ends the request with it; skip ends it successfully without reading the body.
    std::function<Result<BodyStep>(HttpHead const&)> on_head {};
    // Each piece of the body; without it the body is kept in the response.
    std::function<Result<void>(std::string_view)> on_chunk {};
    // Asked between reads; true ends the request with Code::cancelled.
    std::function<bool()> is_cancelled {};
};

struct HttpResponse {
    HttpHead head {};
    // Empty when on_chunk took the body or the head callback skipped it.
    std::string body {};
    ReplyOrigin origin {};
};

struct HttpClientOptions {
    // A file of trusted certificates in place of the system's, read when the client is made:
    // for a server that stands in for a remote one.
    std::string ca_file {};
};

// What the requests made through it share: the library, set up once, and the certificates
// trusted. A user of the network makes it first, so that a client that cannot be made fails
// before any request is sent.
class HttpClient {
public:
    // Fails when the library cannot be set up or speaks no TLS, or the certificate file
    // cannot be read.
    static Result<HttpClient> create(HttpClientOptions const& options = {});

    // The rules of http_request below hold for each request.
    Result<HttpResponse> request(HttpRequest const& request) const;

private:
    explicit HttpClient(std::string ca_bundle)
        : m_ca_bundle(std::move(ca_bundle))
    {
    }
    // The certificate file's bytes; empty for none.
    std::string m_ca_bundle;
};

// A proxy of the environment (https_proxy, HTTPS_PROXY, ALL_PROXY, as the library reads them,
// and NO_PROXY) may carry a request to a remote host: the connection to the proxy is allowed
// wherever it is, and the loopback rule holds for the destination, its name resolved here
// once; the proxy is asked for the address so checked, and a hop NO_PROXY sends past the
// proxy connects to it. A name unknown here is handed only to a proxy on another host.
// Blocking: run it on the blocking pool. Errors name what failed ("Timeout was reached:
// ...", "too many redirects (more than 10)", "response body larger than N bytes"); a time
// limit that ran out, and only that, has Code::timed_out. Made with a client of its own,
// whose failure is the request's.
Result<HttpResponse> http_request(HttpRequest const& request);

// The URL with query appended after any query it carries (before a fragment).
Result<std::string> append_query(std::string const& url, std::string const& query);

}
