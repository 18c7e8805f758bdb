#include "src/services/download.hpp"

#include "platform/ascii.hpp"
#include "platform/http_status.hpp"
#include "platform/url.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace ombrix::services {

namespace fs = std::filesystem;

namespace {

struct UrlParts {
    std::string scheme;
    std::string host;
};

Result<UrlParts> parse_url(std::string_view url)
{
    if (url.empty())
        return make_error(Code::invalid_argument, "invalid download URL: the URL is empty");
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle)
        return make_error(Code::internal, "curl_url: out of memory");
    std::string const text(url);
    if (auto const code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0); code != CURLUE_OK)
        return make_error(Code::invalid_argument, fmt::format("invalid download URL: {}", curl_url_strerror(code)));
    auto part = [&](CURLUPart which) {
        char* value = nullptr;
        std::string out;
        if (curl_url_get(handle.get(), which, &value, 0) == CURLUE_OK && value)
            out = value;
        curl_free(value);
        return out;
    };
    return UrlParts { platform::ascii_lower(part(CURLUPART_SCHEME)), platform::ascii_lower(part(CURLUPART_HOST)) };
}

// A Location value, relative or absolute, against the URL that answered with it.
Result<std::string> resolve_location(std::string const& base, std::string const& location)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
        return make_error(Code::internal, "cannot parse the redirecting URL");
    if (auto const code = curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0); code != CURLUE_OK)
        return make_error(Code::invalid_argument, fmt::format("invalid redirect location: {}", curl_url_strerror(code)));
    char* text = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text)
        return make_error(Code::internal, "cannot resolve the redirect location");
    std::string resolved = text;
    curl_free(text);
    return resolved;
}

void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One transfer's state, shared with curl's callbacks; one hop at a time.
struct Transfer {
    DownloadRequest const& request;
    CURL* curl { nullptr };
    fs::path part {};
    int fd { -1 };
    bool plain_http { false };

    // Of the current response.
    std::string current_url {};
    std::optional<std::uint64_t> content_length {};
    std::optional<std::string> location {};
    bool chunked { false };

    bool accepted { false };
    std::optional<std::string> redirect {};
    std::optional<Error> failure {};
    bool cancelled { false };
    DownloadProgress progress {};

    ~Transfer()
    {
        if (fd >= 0)
            ::close(fd);
    }

    void reset_head()
    {
        content_length.reset();
        location.reset();
        chunked = false;
    }

    bool ask_cancel()
    {
        if (request.is_cancelled && request.is_cancelled())
            cancelled = true;
        return cancelled;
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
        if (status >= 300 && status < 400 && location) {
            auto target = resolve_location(current_url, *location);
            if (!target) {
                failure = std::move(target).error();
                return false;
            }
            redirect = std::move(*target);
            return false;
        }
        if (plain_http) {
            // A name that looked local must also have connected locally.
            char* ip = nullptr;
            curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &ip);
            if (!ip || !platform::is_loopback_address(ip)) {
                failure = Error { Code::denied, "plain http is allowed only to a loopback host" };
                return false;
            }
        }
        if (status < 200 || status > 299) {
            failure = Error { Code::unavailable, "download failed with status " + status_text(status) };
            return false;
        }
        progress.total = chunked ? std::nullopt : content_length;
        fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            failure = from_errno(part.string(), errno);
            return false;
        }
        accepted = true;
        if (request.on_head)
            request.on_head(DownloadHead { status, progress.total });
        return !ask_cancel();
    }

    void on_header_line(std::string_view line)
    {
        auto const colon = line.find(':');
        if (colon == std::string_view::npos)
            return;
        auto const name = platform::ascii_lower(line.substr(0, colon));
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.remove_suffix(1);
        if (name == "content-length") {
            std::uint64_t length = 0;
            auto const [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
            if (error == std::errc() && end == value.data() + value.size())
                content_length = length;
        } else if (name == "location") {
            location = std::string(value);
        } else if (name == "transfer-encoding" && platform::ascii_lower(value).find("chunked") != std::string::npos) {
            chunked = true;
        }
    }

    bool on_body(char const* data, std::size_t size)
    {
        if (!accepted)
            return false;
        for (std::size_t done = 0; done < size;) {
            auto const n = ::write(fd, data + done, size - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                failure = from_errno(part.string(), errno);
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        progress.downloaded += size;
        if (!progress.total && request.max_unannounced_bytes && progress.downloaded > *request.max_unannounced_bytes) {
            failure = Error { Code::io,
                fmt::format("download sent no Content-Length and passed the cap of {} bytes",
                    *request.max_unannounced_bytes) };
            return false;
        }
        if (request.on_chunk)
            request.on_chunk(progress);
        return !ask_cancel();
    }
};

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

// Lets a cancel reach a download at every stage: resolving, connecting, waiting for the
// head, or a body whose server has gone quiet.
int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& transfer = *static_cast<Transfer*>(user);
    return transfer.ask_cancel() ? 1 : 0;
}

Error cancelled_error()
{
    return Error { Code::cancelled, std::string(download_canceled_text) };
}

}

std::string status_text(long status)
{
    return fmt::format("{:03} {}", status, platform::http_status_reason(status).value_or("<unknown status code>"));
}

Result<void> check_download_url(std::string_view url)
{
    auto const parts = TRY(parse_url(url));
    if (parts.scheme == "https")
        return {};
    if (parts.scheme == "http") {
        if (platform::is_loopback_host(parts.host))
            return {};
        return make_error(Code::denied, fmt::format("plain http is allowed only to a loopback host, not {}", parts.host));
    }
    return make_error(Code::denied, fmt::format("unsupported URL scheme: {} (downloads use https)", parts.scheme));
}

Result<DownloadProgress> download_file(DownloadRequest const& request)
{
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return make_error(Code::internal, "curl_easy_init failed");

    Transfer transfer { .request = request, .curl = curl.get() };
    transfer.part = request.destination;
    transfer.part += ".part";

    char error_buffer[CURL_ERROR_SIZE] = {};
    auto* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // A second fence behind check_download_url.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(request.buffer_size));
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, header_callback);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progress_callback);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);

    std::string url = request.url;
    CURLcode code = CURLE_OK;
    for (int hop = 0;; ++hop) {
        if (transfer.ask_cancel())
            break;
        TRY_VOID(check_download_url(url));
        auto const parts = TRY(parse_url(url));
        transfer.plain_http = parts.scheme == "http";
        // A loopback request never goes through a proxy.
        curl_easy_setopt(handle, CURLOPT_NOPROXY, platform::is_loopback_host(parts.host) ? "*" : nullptr);
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        transfer.current_url = url;
        transfer.redirect.reset();
        transfer.reset_head();
        error_buffer[0] = '\0';
        code = curl_easy_perform(handle);
        if (!transfer.redirect)
            break;
        if (hop >= request.max_redirects)
            return make_error(Code::unavailable, fmt::format("too many redirects (more than {})", request.max_redirects));
        url = *transfer.redirect;
    }

    auto discard_part = [&] {
        ::unlink(transfer.part.c_str());
        if (transfer.fd >= 0)
            ::close(std::exchange(transfer.fd, -1));
    };
    if (transfer.cancelled) {
        discard_part();
        return std::unexpected(cancelled_error());
    }
    if (transfer.failure)
        return std::unexpected(std::move(*transfer.failure));
    if (code != CURLE_OK) {
        auto const* detail = error_buffer[0] ? error_buffer : "";
        return make_error(Code::io, *detail ? fmt::format("{}: {}", curl_easy_strerror(code), detail)
                                            : std::string(curl_easy_strerror(code)));
    }
    if (!transfer.accepted)
        return make_error(Code::io, "the server sent no response head");
    if (transfer.ask_cancel()) {
        discard_part();
        return std::unexpected(cancelled_error());
    }
    if (::close(std::exchange(transfer.fd, -1)) != 0)
        return std::unexpected(from_errno(transfer.part.string(), errno));
    if (::rename(transfer.part.c_str(), request.destination.c_str()) != 0)
        return std::unexpected(from_errno(request.destination.string(), errno));
    return transfer.progress;
}

}
