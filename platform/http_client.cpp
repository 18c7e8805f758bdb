#include "platform/http_client.hpp"

#include "platform/ascii.hpp"
#include "platform/regular_file.hpp"
#include "platform/url.hpp"

#include <algorithm>
#include <cerrno>
#include <arpa/inet.h>
#include <charconv>
#include <cstdlib>
#include <curl/curl.h>
#include <fmt/format.h>
#include <idn2.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ombrix::platform {

namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

UrlHandle url_handle() { return UrlHandle(curl_url(), curl_url_cleanup); }

std::string url_part(CURLU* handle, CURLUPart which)
{
    char* value = nullptr;
    std::string out;
    if (curl_url_get(handle, which, &value, 0) == CURLUE_OK && value)
        out = value;
    curl_free(value);
    return out;
}

// The library connects to (and hands a proxy) the ASCII form of a name that is not ASCII, as
// made here: that form is the one every rule judges, so "ｌｏｃａｌｈｏｓｔ" is "localhost".
Result<std::string> connected_name(std::string host)
{
    if (std::ranges::all_of(host, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return host;
    char* ascii = nullptr;
    int code = idn2_lookup_u8(reinterpret_cast<std::uint8_t const*>(host.c_str()), reinterpret_cast<std::uint8_t**>(&ascii),
        IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (code != IDN2_OK)
        code = idn2_lookup_u8(reinterpret_cast<std::uint8_t const*>(host.c_str()), reinterpret_cast<std::uint8_t**>(&ascii), IDN2_TRANSITIONAL);
    if (code != IDN2_OK) {
        idn2_free(ascii);
        return make_error(Code::invalid_argument, fmt::format("invalid URL: the host name is not a valid international name ({})", idn2_strerror(code)));
    }
    std::string out(ascii);
    idn2_free(ascii);
    return out;
}

Result<WebUrl> parse_web_url(std::string_view url)
{
    if (url.empty())
        return make_error(Code::invalid_argument, "invalid URL: the URL is empty");
    auto handle = url_handle();
    if (!handle)
        return make_error(Code::internal, "curl_url: out of memory");
    std::string const text(url);
    if (auto const code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0); code != CURLUE_OK)
        return make_error(Code::invalid_argument, fmt::format("invalid URL: {}", curl_url_strerror(code)));
    auto host = connected_name(url_part(handle.get(), CURLUPART_HOST));
    if (!host)
        return std::unexpected(std::move(host).error());
    WebUrl parts { .scheme = ascii_lower(url_part(handle.get(), CURLUPART_SCHEME)), .host = ascii_lower(*host) };
    parts.loopback = is_loopback_host(parts.host);
    char* part = nullptr;
    for (auto const which : { CURLUPART_USER, CURLUPART_PASSWORD }) {
        if (curl_url_get(handle.get(), which, &part, 0) == CURLUE_OK)
            parts.user_info = true;
        curl_free(part);
        part = nullptr;
    }
    return parts;
}

// A Location value, relative or absolute, against the URL that answered with it.
Result<std::string> resolve_location(std::string const& base, std::string const& location)
{
    auto handle = url_handle();
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
        return make_error(Code::internal, "cannot parse the redirecting URL");
    if (auto const code = curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0); code != CURLUE_OK)
        return make_error(Code::invalid_argument, fmt::format("invalid redirect location: {}", curl_url_strerror(code)));
    auto resolved = url_part(handle.get(), CURLUPART_URL);
    if (resolved.empty())
        return make_error(Code::internal, "cannot resolve the redirect location");
    return resolved;
}

// Once for the process; every later client gets the same answer.
CURLcode global_init()
{
    static CURLcode const code = curl_global_init(CURL_GLOBAL_DEFAULT);
    return code;
}

Error from_curl(CURLcode code, char const* detail)
{
    auto const text = std::string(curl_easy_strerror(code));
    return Error { code == CURLE_OPERATION_TIMEDOUT ? Code::timed_out : Code::io,
        detail && *detail ? fmt::format("{}: {}", text, detail) : text };
}

std::string_view trimmed_value(std::string_view value)
{
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    return value;
}

// An address in the one text form inet_ntop gives it, brackets dropped.
std::optional<std::string> canonical_address(std::string_view text)
{
    std::string address(text);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    char out[INET6_ADDRSTRLEN] = {};
    in_addr v4 {};
    in6_addr v6 {};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1 && inet_ntop(AF_INET, &v4, out, sizeof out))
        return std::string(out);
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1 && inet_ntop(AF_INET6, &v6, out, sizeof out))
        return std::string(out);
    return std::nullopt;
}

// The addresses host:port leads to here: the request's own answers first (as the library
// takes them), else the resolver's. None when neither knows the name.
std::vector<std::string> resolve_here(std::string const& host, long port, std::vector<std::string> const& answers)
{
    std::vector<std::string> found;
    auto const bare = host.size() >= 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    for (std::string_view line : answers) {
        if (line.starts_with('+'))
            line.remove_prefix(1);
        auto const first = line.find(':');
        auto const second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos || ascii_lower(line.substr(0, first)) != ascii_lower(bare)
            || line.substr(first + 1, second - first - 1) != std::to_string(port))
            continue;
        std::string_view rest = line.substr(second + 1);
        while (!rest.empty()) {
            auto const comma = rest.find(',');
            if (auto const address = canonical_address(rest.substr(0, comma)))
                found.push_back(*address);
            rest = comma == std::string_view::npos ? std::string_view {} : rest.substr(comma + 1);
        }
        if (!found.empty())
            return found;
    }
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(bare.c_str(), nullptr, &hints, &list) != 0)
        return found;
    for (auto const* entry = list; entry; entry = entry->ai_next) {
        char out[INET6_ADDRSTRLEN] = {};
        void const* raw = entry->ai_family == AF_INET ? static_cast<void const*>(&reinterpret_cast<sockaddr_in const*>(entry->ai_addr)->sin_addr)
            : entry->ai_family == AF_INET6             ? static_cast<void const*>(&reinterpret_cast<sockaddr_in6 const*>(entry->ai_addr)->sin6_addr)
                                                       : nullptr;
        if (raw && inet_ntop(entry->ai_family, raw, out, sizeof out))
            found.emplace_back(out);
    }
    ::freeaddrinfo(list);
    return found;
}

// The proxy the library takes from the environment for an https request, as it reads it:
// https_proxy, HTTPS_PROXY, then all_proxy, ALL_PROXY; an empty value is none.
std::optional<std::string> environment_https_proxy()
{
    for (auto const* name : { "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY" }) {
        if (char const* value = std::getenv(name); value && *value)
            return std::string(value);
    }
    return std::nullopt;
}

struct ProxyEndpoint {
    std::string host;
    long port { 0 };
};

// The host and port of a proxy text ("host:port", "http://host:port", "socks5://host").
std::optional<ProxyEndpoint> proxy_endpoint(std::string const& proxy)
{
    auto handle = url_handle();
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, proxy.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto const host = url_part(handle.get(), CURLUPART_HOST);
    if (host.empty())
        return std::nullopt;
    auto const port_text = url_part(handle.get(), CURLUPART_PORT);
    // The library's default proxy port, but for a proxy spoken to over TLS.
    long port = ascii_lower(url_part(handle.get(), CURLUPART_SCHEME)) == "https" ? 443 : 1080;
    if (!port_text.empty())
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    return ProxyEndpoint { .host = host, .port = port };
}

// An address as a host part of the library's host:port lists.
std::string listed_address(std::string const& address)
{
    return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

// "host:port:address,address": the library takes these addresses for host:port, with no
// look-up of its own, in place of any answer it held before.
std::string pinned(std::string const& host, long port, std::vector<std::string> const& addresses)
{
    std::string line = fmt::format("{}:{}:", host, port);
    for (std::size_t i = 0; i < addresses.size(); ++i)
        line += (i ? "," : "") + listed_address(addresses[i]);
    return line;
}

long url_port(std::string const& url)
{
    auto handle = url_handle();
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return 0;
    char* value = nullptr;
    long port = 0;
    if (curl_url_get(handle.get(), CURLUPART_PORT, &value, CURLU_DEFAULT_PORT) == CURLUE_OK && value)
        port = std::strtol(value, nullptr, 10);
    curl_free(value);
    return port;
}

// One request's state, shared with curl's callbacks; one hop at a time.
struct Transfer {
    HttpRequest const& request;
    CURL* curl { nullptr };
    FirstHop first { FirstHop::this_one };
    bool plain_http { false };
    bool follow { true };
    // The addresses of the proxy that may carry the current hop, each with its port: a
    // connection to one of them is the proxy's, and the destination was checked before. Any
    // other connection is the request's own, whatever else listens on the proxy's address.
    std::vector<std::string> proxy_addresses {};
    long proxy_port { 0 };

    // Of the current response.
    std::string current_url {};
    HttpHead head {};
    std::optional<std::string> location {};
    bool chunked { false };

    bool accepted { false };
    bool skipped { false };
    std::uint64_t received { 0 };
    std::string body {};
    std::optional<std::string> redirect {};
    std::optional<Error> failure {};
    // Why the last address the current hop was refused; the hop fails with it unless another
    // address was taken.
    std::optional<Error> refusal {};
    bool cancelled { false };

    void reset_head()
    {
        head = {};
        location.reset();
        chunked = false;
    }

    bool ask_cancel()
    {
        if (request.is_cancelled && request.is_cancelled())
            cancelled = true;
        return cancelled;
    }

    bool fail(Error error)
    {
        failure = std::move(error);
        return false;
    }

    // The end of a head: a redirect, an interim answer, or the response itself.
    bool on_head_end()
    {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) {
            reset_head();
            return true;
        }
        if (follow && status >= 300 && status < 400 && location) {
            auto target = resolve_location(current_url, *location);
            if (!target)
                return fail(std::move(target).error());
            redirect = std::move(*target);
            return false;
        }
        head.status = status;
        if (chunked)
            head.content_length.reset();
        // The caller sees the head first, so that it knows the status of a reply it refuses.
        if (request.on_head) {
            auto step = request.on_head(head);
            if (!step)
                return fail(std::move(step).error());
            if (*step == BodyStep::skip) {
                skipped = true;
                return false;
            }
        }
        if (head.content_length && *head.content_length > request.body_cap)
            return fail(Error { Code::unavailable, fmt::format("response body larger than {} bytes", request.body_cap) });
        accepted = true;
        return !ask_cancel();
    }

    // The name decided the rule; each address it leads to must agree with it before a socket
    // for it exists: every hop, every address tried, as the library is about to connect.
    // A connection is reused only for the same name, which keeps the same rule.
    std::optional<Error> refuse_address(char const* ip, long port) const
    {
        bool const local = is_loopback_address(ip);
        if (plain_http && !local)
            return Error { Code::denied, "plain http is allowed only to a loopback host" };
        if (first == FirstHop::remote && local && !is_proxy(ip, port))
            return Error { Code::denied, "a request to a remote host may not lead to a loopback address" };
        return std::nullopt;
    }

    bool is_proxy(char const* ip, long port) const
    {
        auto const address = canonical_address(ip);
        return address && port == proxy_port && std::ranges::find(proxy_addresses, *address) != proxy_addresses.end();
    }

    void on_header_line(std::string_view line)
    {
        auto const colon = line.find(':');
        if (colon == std::string_view::npos)
            return;
        auto const name = ascii_lower(line.substr(0, colon));
        auto const value = trimmed_value(line.substr(colon + 1));
        if (name == "content-length") {
            std::uint64_t length = 0;
            auto const [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
            if (error == std::errc() && end == value.data() + value.size())
                head.content_length = length;
        } else if (name == "content-type") {
            head.content_type = std::string(value);
        } else if (name == "location") {
            location = std::string(value);
        } else if (name == "transfer-encoding" && ascii_lower(value).find("chunked") != std::string::npos) {
            chunked = true;
        }
    }

    bool on_body(char const* data, std::size_t size)
    {
        if (!accepted)
            return false;
        if (received + size > request.body_cap)
            return fail(Error { Code::unavailable, fmt::format("response body larger than {} bytes", request.body_cap) });
        received += size;
        std::string_view const piece(data, size);
        if (request.on_chunk) {
            if (auto taken = request.on_chunk(piece); !taken)
                return fail(std::move(taken).error());
        } else {
            body.append(piece);
        }
        return !ask_cancel();
    }
};

// What the library is handed for one hop: the request's own answers, and where a proxy may
// carry the hop, the addresses it was checked by.
struct HopRoute {
    std::vector<std::string> resolve;
    std::vector<std::string> connect_to {};
};

Result<HopRoute> route_hop(Transfer& transfer, WebUrl const& parts, std::string const& url, std::optional<std::string> const& proxy,
    std::vector<std::string> const& answers)
{
    HopRoute route { .resolve = answers };
    transfer.proxy_addresses.clear();
    if (transfer.first != FirstHop::remote || !proxy || parts.loopback)
        return route;
    // The connection goes to the proxy, which is handed the name (or an address the library
    // looks up again): the name is checked here, once, and every later step takes the address
    // checked. The library connects to it in place of the name, through the proxy (asked for
    // the address, whoever would look the name up) or past it (NO_PROXY), where no address of
    // the proxy's own can then pass as the proxy; the Host header and the name the
    // certificate must hold stay the URL's. A name that answers otherwise a moment later (no
    // time to live) changes nothing.
    auto const port = url_port(url);
    auto const checked = resolve_here(parts.host, port, answers);
    for (auto const& address : checked) {
        if (is_loopback_address(address))
            return make_error(Code::denied, "a request to a remote host may not lead to a loopback address");
    }
    auto const endpoint = proxy_endpoint(*proxy);
    if (endpoint) {
        transfer.proxy_addresses = resolve_here(endpoint->host, endpoint->port, answers);
        transfer.proxy_port = endpoint->port;
        // The proxy's name too is looked up once: the addresses it may take are those known here.
        if (!canonical_address(endpoint->host) && !transfer.proxy_addresses.empty())
            route.resolve.push_back(pinned(endpoint->host, endpoint->port, transfer.proxy_addresses));
    }
    if (!checked.empty()) {
        // Any host and port: the one destination of this hop, however the library spells it.
        route.connect_to.push_back(fmt::format("::{}:{}", listed_address(checked.front()), port));
        return route;
    }
    // A name unknown here: a proxy on this host would look it up as this host does, a remote
    // one finds its own loopback at most.
    if (!endpoint || std::ranges::any_of(transfer.proxy_addresses, [](auto const& a) { return is_loopback_address(a); }))
        return make_error(Code::io, fmt::format("Could not resolve host: {}", parts.host));
    return route;
}

std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    auto const length = size * count;
    std::string_view const line(data, length);
    if (line == "\r\n" || line == "\n")
        return transfer.on_head_end() ? length : 0;
    if (!line.starts_with("HTTP/"))
        transfer.on_header_line(line);
    else
        transfer.reset_head();
    return length;
}

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    auto const length = size * count;
    return transfer.on_body(data, length) ? length : 0;
}

// Called for every address the library is about to connect to, before the socket exists. A
// refused address fails that attempt only; the library goes on with the next address.
curl_socket_t opensocket_callback(void* user, curlsocktype, curl_sockaddr* address)
{
    auto& transfer = *static_cast<Transfer*>(user);
    char ip[INET6_ADDRSTRLEN] = {};
    long port = 0;
    bool known = false;
    if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
        auto const* v4 = reinterpret_cast<sockaddr_in const*>(&address->addr);
        known = inet_ntop(AF_INET, &v4->sin_addr, ip, sizeof ip) != nullptr;
        port = ntohs(v4->sin_port);
    } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
        auto const* v6 = reinterpret_cast<sockaddr_in6 const*>(&address->addr);
        known = inet_ntop(AF_INET6, &v6->sin6_addr, ip, sizeof ip) != nullptr;
        port = ntohs(v6->sin6_port);
    }
    // Nothing but TCP over IP is ever meant here.
    auto refusal = known ? transfer.refuse_address(ip, port) : std::optional(Error { Code::denied, "an address of an unknown kind" });
    if (refusal) {
        transfer.refusal = std::move(refusal);
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Lets a cancel reach a request at every stage: resolving, connecting, waiting for the head,
// or a body whose server has gone quiet.
int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& transfer = *static_cast<Transfer*>(user);
    return transfer.ask_cancel() ? 1 : 0;
}

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

template<typename T>
Result<void> set(CURL* curl, CURLoption option, T value)
{
    if (auto const code = curl_easy_setopt(curl, option, value); code != CURLE_OK)
        return make_error(Code::internal, fmt::format("curl_easy_setopt({}): {}", static_cast<int>(option), curl_easy_strerror(code)));
    return {};
}

}

Result<WebUrl> web_url_parts(std::string_view url)
{
    return parse_web_url(url);
}

Result<WebUrl> check_hop_url(std::string_view url, FirstHop first)
{
    auto parts = TRY(parse_web_url(url));
    if (parts.scheme != "https" && parts.scheme != "http")
        return make_error(Code::denied, fmt::format("unsupported URL scheme: {} (only https is allowed)", parts.scheme));
    // It would be sent as a password and end up in names made from the URL.
    if (parts.user_info)
        return make_error(Code::denied, "a URL may not carry user information");
    if (first == FirstHop::remote && parts.loopback)
        return make_error(Code::denied, fmt::format("a request to a remote host may not lead to a loopback host ({})", parts.host));
    if (parts.scheme == "http" && !parts.loopback)
        return make_error(Code::denied, fmt::format("plain http is allowed only to a loopback host, not {}", parts.host));
    return parts;
}

std::string_view Url::origin_name() const
{
    switch (m_first) {
    case FirstHop::this_one: return "own";
    case FirstHop::loopback: return "loopback";
    case FirstHop::remote: return "remote";
    }
    return "remote";
}

Url Url::restored(std::string text, std::optional<std::string_view> origin_name)
{
    auto const first = origin_name == "own" ? FirstHop::this_one : origin_name == "loopback" ? FirstHop::loopback : FirstHop::remote;
    return Url(std::move(text), first);
}

Result<HttpClient> HttpClient::create(HttpClientOptions const& options)
{
    if (auto const code = global_init(); code != CURLE_OK)
        return make_error(Code::unavailable, fmt::format("curl_global_init: {}", curl_easy_strerror(code)));
    auto const* version = curl_version_info(CURLVERSION_NOW);
    if (!version || !(version->features & CURL_VERSION_SSL))
        return make_error(Code::unavailable, "the HTTP library speaks no TLS");
    std::string bundle;
    if (!options.ca_file.empty()) {
        auto file = TRY(open_regular_file(options.ca_file));
        char buffer[16 * 1024];
        for (;;) {
            auto const n = ::read(file.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return std::unexpected(from_errno(options.ca_file, errno));
            if (n == 0)
                break;
            bundle.append(buffer, static_cast<std::size_t>(n));
        }
        if (bundle.empty())
            return make_error(Code::invalid_argument, fmt::format("{}: no certificate in the file", options.ca_file));
    }
    return HttpClient(std::move(bundle));
}

Result<HttpResponse> http_request(HttpRequest const& request)
{
    auto const client = TRY(HttpClient::create());
    return client.request(request);
}

Result<HttpResponse> HttpClient::request(HttpRequest const& request) const
{
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy)
        return make_error(Code::internal, "curl_easy_init failed");
    auto* curl = easy.get();
    Transfer transfer { .request = request, .curl = curl, .first = request.url.first(), .follow = !request.body && request.max_redirects > 0 };

    auto const list = [](std::vector<std::string> const& lines) -> Result<std::unique_ptr<curl_slist, ListDeleter>> {
        std::unique_ptr<curl_slist, ListDeleter> out;
        for (auto const& line : lines) {
            auto* grown = curl_slist_append(out.get(), line.c_str());
            if (!grown)
                return make_error(Code::internal, "curl_slist_append: out of memory");
            (void)out.release();
            out.reset(grown);
        }
        return out;
    };
    auto const headers = TRY(list(request.headers));
    // The request's own answers, and the addresses each hop was checked by after them.
    std::unique_ptr<curl_slist, ListDeleter> resolve;
    std::unique_ptr<curl_slist, ListDeleter> connect_to;

    char error_buffer[CURL_ERROR_SIZE] = {};
    TRY_VOID(set(curl, CURLOPT_ERRORBUFFER, error_buffer));
    TRY_VOID(set(curl, CURLOPT_NOSIGNAL, 1L));
    // A time limit must hold during a name look-up that never gets an answer: without this the
    // handle waits for the resolver thread when the request ends.
    TRY_VOID(set(curl, CURLOPT_QUICK_EXIT, 1L));
    // A second fence behind check_hop_url.
    TRY_VOID(set(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
    TRY_VOID(set(curl, CURLOPT_FOLLOWLOCATION, 0L));
    // A proxy's answer to CONNECT is not the reply.
    TRY_VOID(set(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    TRY_VOID(set(curl, CURLOPT_SSL_VERIFYPEER, 1L));
    TRY_VOID(set(curl, CURLOPT_SSL_VERIFYHOST, 2L));
    TRY_VOID(set(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
    TRY_VOID(set(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count())));
    if (request.stall_timeout.count() > 0) {
        TRY_VOID(set(curl, CURLOPT_LOW_SPEED_LIMIT, 1L));
        TRY_VOID(set(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count())));
    }
    TRY_VOID(set(curl, CURLOPT_BUFFERSIZE, static_cast<long>(request.buffer_size)));
    TRY_VOID(set(curl, CURLOPT_HEADERFUNCTION, header_callback));
    TRY_VOID(set(curl, CURLOPT_HEADERDATA, &transfer));
    TRY_VOID(set(curl, CURLOPT_WRITEFUNCTION, write_callback));
    TRY_VOID(set(curl, CURLOPT_WRITEDATA, &transfer));
    TRY_VOID(set(curl, CURLOPT_OPENSOCKETFUNCTION, opensocket_callback));
    TRY_VOID(set(curl, CURLOPT_OPENSOCKETDATA, &transfer));
    TRY_VOID(set(curl, CURLOPT_XFERINFOFUNCTION, progress_callback));
    TRY_VOID(set(curl, CURLOPT_XFERINFODATA, &transfer));
    TRY_VOID(set(curl, CURLOPT_NOPROGRESS, 0L));
    if (headers)
        TRY_VOID(set(curl, CURLOPT_HTTPHEADER, headers.get()));
    if (!m_ca_bundle.empty()) {
        curl_blob blob { .data = const_cast<char*>(m_ca_bundle.data()), .len = m_ca_bundle.size(), .flags = CURL_BLOB_NOCOPY };
        TRY_VOID(set(curl, CURLOPT_CAINFO_BLOB, &blob));
    }
    if (request.body) {
        TRY_VOID(set(curl, CURLOPT_POSTFIELDS, request.body->c_str()));
        TRY_VOID(set(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())));
    }

    // One deadline for the request: each hop gets what the hops before it left.
    using Clock = std::chrono::steady_clock;
    bool const timed = request.total_timeout.count() > 0;
    auto const deadline = Clock::now() + request.total_timeout;

    std::string url = request.url.text();
    // Read once, and handed to the library as read: the proxy it uses is the one judged here.
    auto const proxy = environment_https_proxy();
    TRY_VOID(set(curl, CURLOPT_PROXY, proxy ? proxy->c_str() : ""));
    CURLcode code = CURLE_OK;
    for (int hop = 0;; ++hop) {
        if (transfer.ask_cancel())
            break;
        if (timed) {
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= std::chrono::milliseconds::zero())
                return make_error(Code::timed_out, fmt::format("Timeout was reached: the request timed out after {} ms and {} redirects",
                    request.total_timeout.count(), hop));
            TRY_VOID(set(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count())));
        }
        auto const parts = TRY(check_hop_url(url, transfer.first));
        // A redirect is a URL its reply named: once a hop went to a remote host, every later
        // one keeps to the remote rule.
        if (!parts.loopback)
            transfer.first = FirstHop::remote;
        else if (transfer.first == FirstHop::this_one)
            transfer.first = FirstHop::loopback;
        transfer.plain_http = parts.scheme == "http";
        // A loopback request never goes through a proxy.
        TRY_VOID(set(curl, CURLOPT_NOPROXY, parts.loopback ? "*" : static_cast<char const*>(nullptr)));
        auto const route = TRY(route_hop(transfer, parts, url, proxy, request.resolve));
        resolve = TRY(list(route.resolve));
        connect_to = TRY(list(route.connect_to));
        TRY_VOID(set(curl, CURLOPT_RESOLVE, resolve.get()));
        TRY_VOID(set(curl, CURLOPT_CONNECT_TO, connect_to.get()));
        TRY_VOID(set(curl, CURLOPT_URL, url.c_str()));
        transfer.current_url = url;
        transfer.redirect.reset();
        transfer.refusal.reset();
        transfer.reset_head();
        error_buffer[0] = '\0';
        code = curl_easy_perform(curl);
        if (!transfer.redirect)
            break;
        if (hop >= request.max_redirects)
            return make_error(Code::unavailable, fmt::format("too many redirects (more than {})", request.max_redirects));
        url = *transfer.redirect;
    }

    if (transfer.cancelled)
        return make_error(Code::cancelled, "cancelled");
    if (transfer.failure)
        return std::unexpected(std::move(*transfer.failure));
    // The library's own text would only say it could not connect.
    if (code != CURLE_OK && !transfer.skipped && transfer.refusal)
        return std::unexpected(std::move(*transfer.refusal));
    if (code != CURLE_OK && !transfer.skipped)
        return std::unexpected(from_curl(code, error_buffer));
    if (!transfer.accepted) {
        // A reply without a head line (HTTP/0.9) still has a status as curl saw it.
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status == 0)
            return make_error(Code::io, "the server sent no response head");
        transfer.head.status = status;
    }
    return HttpResponse { .head = std::move(transfer.head), .body = std::move(transfer.body), .origin = ReplyOrigin(transfer.first != FirstHop::remote) };
}

Result<std::string> append_query(std::string const& url, std::string const& query)
{
    auto handle = url_handle();
    if (!handle)
        return make_error(Code::internal, "out of memory");
    if (auto const code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0); code != CURLUE_OK)
        return make_error(Code::invalid_argument, fmt::format("invalid URL: {}", curl_url_strerror(code)));
    if (auto const code = curl_url_set(handle.get(), CURLUPART_QUERY, query.c_str(), CURLU_APPENDQUERY); code != CURLUE_OK)
        return make_error(Code::invalid_argument, fmt::format("invalid URL: {}", curl_url_strerror(code)));
    auto out = url_part(handle.get(), CURLUPART_URL);
    if (out.empty())
        return make_error(Code::internal, "cannot build the URL");
    return out;
}

}
