/*
 * Wraps one reusable curl handle that fetches a URL and keeps the final status apart from the
 * outcome of the body. create configures the handle once, and get lends it a Transfer on the stack
 * for a single request. During that request on_header decides which head is the final one, and
 * on_body collects bytes up to the limit. get then turns the Transfer and curl's result code into
 * either a reply or an error text. Since requests share the handle and its error buffer, two calls
 * of get on one client must not overlap.
 */
#include "src/services/catalogue_client.hpp"

#include "platform/ascii.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <mutex>
#include <string_view>

namespace ombrix::services {

namespace {

void global_init()
{
    // Global setup has to finish before a handle is used; call_once makes concurrent callers wait
    // for the first one.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one request, reached by both callbacks through their user pointer. It lives only as
// long as the get call that owns it.
struct Transfer {
    CURL* easy { nullptr };
    std::size_t limit { 0 };
    std::string body;
    bool over_limit { false };
    // The head of the reply the client ends with (not an interim or a followed redirect).
    bool head_done { false };
    long status { 0 };
    bool has_location { false };
};

// curl calls this once per header line, for interim replies and redirects too. Returning anything
// but the line's length aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view const line(data, size * count);
    // A status line opens a new head, so a Location seen in the previous hop must not count for
    // this one.
    if (line.starts_with("HTTP/")) {
        transfer.has_location = false;
        return line.size();
    }
    if (platform::ascii_lower(line.substr(0, 9)) == "location:") {
        transfer.has_location = true;
        return line.size();
    }
    // Only the blank line that closes a head goes on to the decision below.
    if (line != "\r\n" && line != "\n")
        return line.size();
    long code = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code);
    // A 100 or a 302 with Location is passed over because another head follows; a 304 without
    // Location is final.
    if (code < 200 || (code >= 300 && code < 400 && transfer.has_location))
        return line.size();
    transfer.head_done = true;
    transfer.status = code;
    // The body of a failed status is never read: stop here rather than wait for it.
    return code >= 200 && code <= 299 ? line.size() : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t const bytes = size * count;
    // A chunk that would cross the limit is refused whole, while a body of exactly limit bytes
    // passes. With a limit of 1000 and 900 bytes held, 100 more fit and 101 do not.
    if (transfer.body.size() + bytes > transfer.limit) {
        transfer.over_limit = true;
        return 0;
    }
    transfer.body.append(data, bytes);
    return bytes;
}

}

// Lives on the heap so that the address of error, which curl keeps, stays the same when the client
// is moved.
struct CatalogueClient::Impl {
    CURL* easy { nullptr };
    CatalogueClientOptions options;
    char error[CURL_ERROR_SIZE] {};

    ~Impl()
    {
        if (easy)
            curl_easy_cleanup(easy);
    }
};

CatalogueClient::CatalogueClient(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}
// Defaulted here, where Impl is complete. A moved-from client holds no Impl, so get must not be
// called on it.
CatalogueClient::CatalogueClient(CatalogueClient&&) noexcept = default;
CatalogueClient& CatalogueClient::operator=(CatalogueClient&&) noexcept = default;
CatalogueClient::~CatalogueClient() = default;

Result<CatalogueClient> CatalogueClient::create(CatalogueClientOptions const& options)
{
    global_init();
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->easy = curl_easy_init();
    if (!impl->easy)
        return make_error(Code::unavailable, "curl_easy_init failed");
    CURL* easy = impl->easy;
    // curl_easy_setopt is variadic and reads numeric options as long, hence the 1L style values.
    // On a failed option the early return destroys impl, which frees the handle.
    auto set = [&](CURLoption option, auto value) -> Result<void> {
        if (CURLcode rc = curl_easy_setopt(easy, option, value); rc != CURLE_OK)
            return make_error(Code::unavailable, fmt::format("curl_easy_setopt: {}", curl_easy_strerror(rc)));
        return {};
    };
    // Only the web protocols, also where a redirect leads; TLS peers are always verified.
    TRY_VOID(set(CURLOPT_PROTOCOLS_STR, "http,https"));
    TRY_VOID(set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    TRY_VOID(set(CURLOPT_FOLLOWLOCATION, 1L));
    TRY_VOID(set(CURLOPT_MAXREDIRS, 10L));
    TRY_VOID(set(CURLOPT_SSL_VERIFYPEER, 1L));
    TRY_VOID(set(CURLOPT_SSL_VERIFYHOST, 2L));
    TRY_VOID(set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count())));
    // Keeps curl from using signals for time-outs, which would be unsuitable in a process with
    // several threads.
    TRY_VOID(set(CURLOPT_NOSIGNAL, 1L));
    // A request that times out while the name is still being looked up returns then, and
    // leaves the resolver thread to end on its own: without this the library waits for the
    // system resolver, whose own time-outs can run far past ours.
    TRY_VOID(set(CURLOPT_QUICK_EXIT, 1L));
    TRY_VOID(set(CURLOPT_ERRORBUFFER, impl->error));
    TRY_VOID(set(CURLOPT_HEADERFUNCTION, &on_header));
    TRY_VOID(set(CURLOPT_WRITEFUNCTION, &on_body));
    return CatalogueClient(std::move(impl));
}

std::expected<CatalogueReply, std::string> CatalogueClient::get(std::string const& url, std::optional<std::chrono::milliseconds> timeout)
{
    CURL* easy = m_impl->easy;
    Transfer transfer;
    transfer.easy = easy;
    transfer.limit = m_impl->options.body_limit;
    // curl fills the buffer only on some errors, so text from an earlier request would otherwise
    // be reported for this one.
    m_impl->error[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // Set on each request, because an override given to one call would otherwise stick to the
    // handle for the next.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.value_or(m_impl->options.timeout).count()));
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    CURLcode const rc = curl_easy_perform(easy);
    // The handle outlives transfer, so the pointers to this stack object are taken back.
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);

    std::string const error = m_impl->error[0] ? std::string(m_impl->error) : std::string(curl_easy_strerror(rc));
    if (!transfer.head_done) {
        if (rc != CURLE_OK)
            return std::unexpected(error);
        // A reply without a recognised head (an old HTTP form): take the status as curl saw it.
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &transfer.status);
    }
    // The status is judged before rc: for a refused status on_header stops the transfer itself, so
    // rc then holds a write error that says nothing about the server.
    CatalogueReply reply { .status = transfer.status };
    if (transfer.status < 200 || transfer.status > 299)
        return reply;
    // Checked ahead of rc, since refusing a chunk also makes curl fail, with a text that would not
    // mention the size.
    if (transfer.over_limit)
        reply.body_error = fmt::format("response body larger than {} bytes", transfer.limit);
    else if (rc != CURLE_OK)
        reply.body_error = error;
    else
        reply.body = std::move(transfer.body);
    return reply;
}

std::expected<std::string, std::string> append_query(std::string const& url, std::string const& query)
{
    CURLU* handle = curl_url();
    if (!handle)
        return std::unexpected(std::string("out of memory"));
    // Each early exit after the handle exists goes through here, so it is freed once.
    auto fail = [&](CURLUcode rc) {
        curl_url_cleanup(handle);
        return std::unexpected(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
    };
    if (CURLUcode rc = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
        return fail(rc);
    // The flag makes curl add the "&" itself: "/list?a=1#top" with "b=2" becomes
    // "/list?a=1&b=2#top".
    if (CURLUcode rc = curl_url_set(handle, CURLUPART_QUERY, query.c_str(), CURLU_APPENDQUERY); rc != CURLUE_OK)
        return fail(rc);
    char* text = nullptr;
    if (CURLUcode rc = curl_url_get(handle, CURLUPART_URL, &text, 0); rc != CURLUE_OK)
        return fail(rc);
    // text belongs to curl, so it is copied before being freed.
    std::string out(text);
    curl_free(text);
    curl_url_cleanup(handle);
    return out;
}

}
