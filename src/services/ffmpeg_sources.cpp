/*
 * Produces lists of downloadable FFmpeg builds from two separate roads that share one entry type.
 * The built-in road turns a constant table into entries, collects them by OS and provider, and
 * sorts them newest first. The server road asks the configured endpoints in turn, finds the row
 * array in each JSON reply, turns rows into entries and stops at the first endpoint that yields
 * one. Failures there are kept as text, and the last one becomes the error. The fetch blocks, so
 * the coroutine at the end hands it to the blocking pool.
 */
#include "src/services/ffmpeg_sources.hpp"

#include "framework/json/text.hpp"
#include "framework/json/utf8.hpp"
#include "framework/runtime/runtime.hpp"
#include "platform/ascii.hpp"
#include "platform/http_client.hpp"
#include "platform/http_status.hpp"
#include "src/records/white_space.hpp"
#include "src/services/ffmpeg_source_hosts.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace ombrix::services {

namespace {

using Os = FfmpegSourceOs;
using Provider = FfmpegSourceProvider;

// One row of the table below. Its views point at string literals, so they stay valid for the whole
// run; entries made from it copy the text.
struct BuiltinBuild {
    Provider provider;
    Os os;
    std::string_view version;
    std::string_view published_at;
    std::string_view arch;
    // Below the provider's host (and account segment, where it has one).
    std::string_view path;
};

// Starts and ends with a slash, which is why the fenmark rows of the table hold bare file names
// while the other providers' paths begin with a slash.
constexpr std::string_view fenmark_release = "/FFmpeg-Builds/releases/download/autobuild-2026-03-07-17-35/";

// clang-format off
constexpr BuiltinBuild builtin_builds[] = {
    { Provider::veltro, Os::windows, "8.0.1", "2026-03-13", "x86_64", "/static/ffmpeg/ffmpeg-release-full.7z" },
    { Provider::veltro, Os::windows, "7.1.1", "2026-03-13", "x86_64", "/static/ffmpeg/ffmpeg-7.1.1-full_build.7z" },
    { Provider::veltro, Os::macos, "8.0.0", "2026-03-13", "x64", "/static/ffmpeg/mac/ffmpeg-8.0.7z" },
    { Provider::veltro, Os::macos, "6.1.1", "2025-06-18", "arm64", "/static/ffmpeg/mac/ffmpeg-darwin-arm64.gz" },
    { Provider::veltro, Os::macos, "5.0.1", "2022-06-29", "arm64", "/static/ffmpeg/mac/b5.0.1-darwin-arm64.gz" },
    { Provider::quillon, Os::windows, "latest", "2025-11-20", "x86_64", "/ffmpeg/builds/ffmpeg-release-full.7z" },
    { Provider::quillon, Os::windows, "7.1.1", "2025-11-04", "x86_64", "/ffmpeg/builds/packages/ffmpeg-7.1.1-full_build.7z" },
    { Provider::fenmark, Os::windows, "8.0.1", "2026-03-07", "x86_64", "ffmpeg-n8.0.1-76-gfa4ee7ab3c-win64-lgpl-8.0.zip" },
    { Provider::fenmark, Os::windows, "8.0.1", "2026-03-07", "arm64", "ffmpeg-n8.0.1-76-gfa4ee7ab3c-winarm64-lgpl-8.0.zip" },
    { Provider::fenmark, Os::linux, "8.0.1", "2026-03-07", "x86_64", "ffmpeg-n8.0.1-76-gfa4ee7ab3c-linux64-lgpl-8.0.tar.xz" },
    { Provider::fenmark, Os::linux, "8.0.1", "2026-03-07", "arm64", "ffmpeg-n8.0.1-76-gfa4ee7ab3c-linuxarm64-lgpl-8.0.tar.xz" },
    { Provider::ardley, Os::linux, "7.0.2", "2025-11-04", "amd64", "/ffmpeg/releases/ffmpeg-release-amd64-static.tar.xz" },
    { Provider::ardley, Os::linux, "7.0.2", "2025-11-04", "arm64", "/ffmpeg/releases/ffmpeg-release-arm64-static.tar.xz" },
    { Provider::ardley, Os::linux, "7.0.2", "2025-11-04", "i686", "/ffmpeg/releases/ffmpeg-release-i686-static.tar.xz" },
    { Provider::ardley, Os::linux, "7.0.2", "2025-11-04", "armhf", "/ffmpeg/releases/ffmpeg-release-armhf-static.tar.xz" },
    { Provider::ardley, Os::linux, "7.0.2", "2025-11-04", "armel", "/ffmpeg/releases/ffmpeg-release-armel-static.tar.xz" },
    { Provider::brisco, Os::macos, "8.0", "2026-03-12", "x64", "/pub/ffmpeg/ffmpeg-8.0.7z" },
    { Provider::brisco, Os::macos, "7.1.1", "2026-03-12", "x64", "/pub/ffmpeg/ffmpeg-7.1.1.7z" },
    { Provider::brisco, Os::macos, "6.1.1", "2026-03-12", "x64", "/pub/ffmpeg/ffmpeg-6.1.1.7z" },
    { Provider::tarnwell, Os::macos, "6.1.1", "2025-06-18", "arm64", "/ffmpeg-static/releases/download/b6.1.1/ffmpeg-darwin-arm64.gz" },
    { Provider::tarnwell, Os::macos, "6.1.1", "2025-06-18", "x64", "/ffmpeg-static/releases/download/b6.1.1/ffmpeg-darwin-x64.gz" },
    { Provider::tarnwell, Os::macos, "5.0.1", "2022-06-29", "arm64", "/ffmpeg-static/releases/download/b5.0.1/darwin-arm64.gz" },
    { Provider::tarnwell, Os::macos, "5.0.1", "2022-06-29", "x64", "/ffmpeg-static/releases/download/b5.0.1/darwin-x64.gz" },
};
// clang-format on

constexpr std::array<Provider, 3> windows_providers { Provider::veltro, Provider::quillon, Provider::fenmark };
// The order matters: it is the collection order, which the stable sort keeps between equal
// entries. Veltro has no Linux row in the table, so it adds nothing here.
constexpr std::array<Provider, 3> linux_providers { Provider::veltro, Provider::ardley, Provider::fenmark };
// Fenmark has no macOS row in the table, so its turn yields an empty list.
constexpr std::array<Provider, 4> macos_providers { Provider::veltro, Provider::brisco, Provider::fenmark, Provider::tarnwell };
constexpr std::array<Os, 3> all_os { Os::windows, Os::linux, Os::macos };

// A cap on the sorted list. The table holds 23 rows, so nothing is cut until it grows past 200.
constexpr std::size_t builtin_limit = 200;

// Far above any real build's texts; a longer one would only weigh on every listing and event.
constexpr std::size_t max_row_text = 256;
constexpr std::size_t max_row_url = 8 * 1024;

// Joins host, account and release segments, and path without adding separators, so each part must
// bring its own slash. A fenmark row becomes host + "/fenmark-builds" + the release folder + file
// name.
std::string download_url(BuiltinBuild const& build)
{
    // Without a default case, a compiler that warns about unhandled enumerators can point here
    // when a provider is added; the return below the switch serves values outside the enum.
    switch (build.provider) {
    case Provider::veltro: return fmt::format("{}{}", hosts::veltro, build.path);
    case Provider::quillon: return fmt::format("{}{}", hosts::quillon, build.path);
    case Provider::fenmark: return fmt::format("{}{}{}{}", hosts::fenmark, hosts::fenmark_account, fenmark_release, build.path);
    case Provider::ardley: return fmt::format("{}{}", hosts::ardley, build.path);
    case Provider::brisco: return fmt::format("{}{}", hosts::brisco, build.path);
    case Provider::tarnwell: return fmt::format("{}{}{}", hosts::tarnwell, hosts::tarnwell_account, build.path);
    }
    return {};
}


// The first alias whose value is a string that is not blank, trimmed.
std::optional<std::string> first_text(nlohmann::json const& row, std::initializer_list<std::string_view> aliases)
{
    // The order of the aliases decides, not the order of keys in the row. With version, tag and
    // name, a row of {"version": " ", "tag": "n8.0"} gives "n8.0".
    for (auto const alias : aliases) {
        auto const found = row.find(alias);
        // A value of another type counts as missing, so a numeric version such as 8 falls through
        // to the next alias.
        if (found == row.end() || !found->is_string())
            continue;
        auto const trimmed = records::trim_white_space(found->get_ref<std::string const&>());
        if (!trimmed.empty())
            return std::string(trimmed);
    }
    return std::nullopt;
}

// An absent text is not too long, and one of exactly limit bytes still passes.
bool too_long(std::optional<std::string> const& text, std::size_t limit)
{
    return text && text->size() > limit;
}

// The caller must have checked that the value is an array, since get_ref throws on another type.
// The span borrows the array's storage and dies with the document.
std::span<nlohmann::json const> elements(nlohmann::json const& array)
{
    auto const& items = array.get_ref<nlohmann::json::array_t const&>();
    return { items.data(), items.size() };
}

char const hex_digits[] = "0123456789ABCDEF";

// Encodes byte by byte, so a multi-byte UTF-8 character becomes several escapes: "é" gives
// "%C3%A9", and "a b/c" gives "a+b%2Fc".
std::string form_encode(std::string_view text)
{
    std::string out;
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and the
    // shift below would index outside hex_digits.
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex_digits[c >> 4];
            out += hex_digits[c & 0x0F];
        }
    }
    return out;
}

}

// These spellings are stored as the os text of built-in entries, so changing one changes the data
// and not just a label.
std::string_view os_name(FfmpegSourceOs os)
{
    switch (os) {
    case Os::windows: return "windows";
    case Os::linux: return "linux";
    case Os::macos: return "macos";
    }
    return {};
}

std::string_view provider_name(FfmpegSourceProvider provider)
{
    switch (provider) {
    case Provider::veltro: return "veltro";
    case Provider::quillon: return "quillon";
    case Provider::fenmark: return "fenmark";
    case Provider::ardley: return "ardley";
    case Provider::brisco: return "brisco";
    case Provider::tarnwell: return "tarnwell";
    }
    return {};
}

// A constant, not detected at run time.
std::string_view running_os_name()
{
    return "linux";
}

// Chosen at compile time from the target's macros; a target other than these two stops the build
// instead of yielding a name no row carries.
std::string_view current_arch_name()
{
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "arm64";
#else
#    error "no catalogue architecture name for this target"
#endif
}

// The spans view the constant arrays above, so callers may keep them. Adding table rows for a new
// pair is not enough: a provider missing from its OS's array is left out of the full list.
std::span<FfmpegSourceProvider const> builtin_providers_for_os(FfmpegSourceOs os)
{
    switch (os) {
    case Os::windows: return windows_providers;
    case Os::linux: return linux_providers;
    case Os::macos: return macos_providers;
    }
    return {};
}

// Copies the texts unchanged. The architecture is not normalized here, unlike in
// parse_ffmpeg_source_entry, so table spellings such as "amd64" and "x64" stay as written.
records::FfmpegSourceEntry make_builtin_source_entry(FfmpegSourceProvider provider, FfmpegSourceOs os, std::string_view version,
    std::string_view published_at, std::string_view download_url, std::string_view arch)
{
    return records::FfmpegSourceEntry {
        .source = std::string(provider_name(provider)),
        .os = std::string(os_name(os)),
        .version = std::string(version),
        .published_at = std::string(published_at),
        .download_url = std::string(download_url),
        .arch = std::string(arch),
    };
}

std::vector<records::FfmpegSourceEntry> builtin_ffmpeg_sources(FfmpegSourceProvider provider, FfmpegSourceOs os)
{
    std::vector<records::FfmpegSourceEntry> entries;
    // The temporary string from download_url lives until the end of the push_back expression, long
    // enough for the entry to copy it.
    for (auto const& build : builtin_builds) {
        if (build.provider == provider && build.os == os)
            entries.push_back(make_builtin_source_entry(provider, os, build.version, build.published_at, download_url(build), build.arch));
    }
    return entries;
}

// Compares text throughout. For the 6.1.1 builds dated 2025-06-18, tarnwell comes before veltro by
// source, and tarnwell's arm64 and x64 rows compare equal.
std::weak_ordering ffmpeg_source_order(records::FfmpegSourceEntry const& a, records::FfmpegSourceEntry const& b)
{
    // Settles the case of one missing date first, so that the next step can read both dates once a
    // has one.
    if (a.published_at.has_value() != b.published_at.has_value())
        return a.published_at ? std::weak_ordering::less : std::weak_ordering::greater;
    // The operands are swapped to put the later date first. Year-month-day text with leading zeros
    // sorts as the dates do.
    if (a.published_at && *a.published_at != *b.published_at)
        return *b.published_at <=> *a.published_at;
    // Also swapped, and a plain text order: "latest" comes before "8.0.1", but "10.0" would come
    // after "8.0".
    if (a.version != b.version)
        return b.version <=> a.version;
    return a.source <=> b.source;
}

std::vector<records::FfmpegSourceEntry> build_ffmpeg_sources()
{
    std::vector<records::FfmpegSourceEntry> entries;
    for (auto const os : all_os) {
        for (auto const provider : builtin_providers_for_os(os)) {
            auto part = builtin_ffmpeg_sources(provider, os);
            std::ranges::move(part, std::back_inserter(entries));
        }
    }
    // Architecture takes no part in the order, so builds differing only there are ties; an
    // unstable sort could shuffle them.
    std::ranges::stable_sort(entries, [](auto const& a, auto const& b) { return ffmpeg_source_order(a, b) < 0; });
    // Cut after sorting, so the entries lost are the last in order, not those collected last.
    if (entries.size() > builtin_limit)
        entries.resize(builtin_limit);
    return entries;
}

// For example, "a, ,b," gives a and b: the blank piece and the one after the last comma are
// dropped.
std::vector<std::string> parse_ffmpeg_sources_urls(std::optional<std::string_view> value)
{
    std::vector<std::string> urls;
    if (value) {
        std::string_view rest = *value;
        for (;;) {
            auto const comma = rest.find(',');
            auto const piece = records::trim_white_space(rest.substr(0, comma));
            if (!piece.empty())
                urls.emplace_back(piece);
            // Tested after the piece is taken, so the text behind the last comma, or a value
            // without a comma, is not lost.
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    // A value of only commas and blanks ends up here too, so the result is not empty.
    if (urls.empty()) {
        for (auto const path : { "/api/app/ffmpeg/versions", "/api/app/ffmpeg/latest", "/api/app/latest/ffmpeg/versions" })
            urls.push_back(fmt::format("{}{}", hosts::api_base, path));
    }
    return urls;
}

std::vector<std::string> ffmpeg_sources_urls()
{
    char const* value = std::getenv("OMBRIX_FFMPEG_SOURCES_URL");
    // The null test must come first, as getenv returns null for an unset variable. A variable set
    // to nothing passes both tests and still leads to the defaults.
    if (!value || !json::is_valid_utf8(value))
        return parse_ffmpeg_sources_urls(std::nullopt);
    return parse_ffmpeg_sources_urls(std::string_view(value));
}

std::span<nlohmann::json const> extract_source_list(nlohmann::json const& document)
{
    if (document.is_array())
        return elements(document);
    nlohmann::json const* container = &document;
    if (document.is_object()) {
        // Once the key is there, its value replaces the document whatever its type: {"data": null,
        // "list": [...]} gives no rows.
        if (auto const data = document.find("data"); data != document.end())
            container = &*data;
    }
    if (container->is_array())
        return elements(*container);
    if (container->is_object()) {
        // A member that is not an array is passed over, but an empty array ends the search:
        // {"list": [], "items": [...]} gives no rows.
        for (auto const key : { "list", "items", "rows", "versions" }) {
            auto const member = container->find(key);
            if (member != container->end() && member->is_array())
                return elements(*member);
        }
    }
    return {};
}

// Version and URL are required, and the other fields may be absent. An overlong optional text
// rejects the whole row; it is neither cut nor dropped alone.
std::optional<records::FfmpegSourceEntry> parse_ffmpeg_source_entry(nlohmann::json const& row, std::string_view default_os)
{
    if (!row.is_object())
        return std::nullopt;
    auto version = first_text(row, { "version", "tag", "name" });
    if (!version)
        return std::nullopt;
    auto url = first_text(row, { "downloadUrl", "download_url", "url", "link", "assetUrl", "asset_url" });
    if (!url)
        return std::nullopt;
    auto source = first_text(row, { "source", "provider", "vendor" });
    auto os = first_text(row, { "os", "platform" });
    auto published = first_text(row, { "publishedAt", "published_at", "releaseDate", "release_date", "date" });
    auto arch = first_text(row, { "arch", "archRaw", "architecture", "cpuArch", "cpu_arch" });
    // The length is tested before the URL is taken apart, so an oversized text is not parsed.
    if (too_long(url, max_row_url))
        return std::nullopt;
    // Its key holds the URL and names its folders: a secret in the URL would end up there.
    if (auto const parts = platform::web_url_parts(*url); parts && parts->user_info)
        return std::nullopt;
    // Pointers keep the loop from copying the optionals. The URL is left out because it has its
    // own, larger limit.
    for (auto const* text : { &version, &source, &os, &published, &arch }) {
        if (too_long(*text, max_row_text))
            return std::nullopt;
    }
    // A row that names no source becomes "remote", and one without an OS takes the OS that was
    // asked for. A missing date stays absent, which sorts the entry behind dated ones.
    return records::FfmpegSourceEntry {
        .source = source ? std::move(*source) : std::string("remote"),
        .os = os ? std::move(*os) : std::string(default_os),
        .version = std::move(*version),
        .published_at = std::move(published),
        .download_url = std::move(url),
        .arch = arch ? std::optional(records::normalize_arch(*arch)) : std::nullopt,
    };
}

// For "linux" this gives "os=linux&limit=5000&offset=0". It has no leading question mark; joining
// it to an endpoint is left to append_query.
std::string catalogue_query(std::string_view os)
{
    return fmt::format("os={}&limit=5000&offset=0", form_encode(os));
}

Result<std::vector<records::FfmpegSourceEntry>> fetch_ffmpeg_sources(std::string_view os, std::span<std::string const> endpoints,
    CatalogueFetchOptions const& options, CatalogueStandIn const& stand_in)
{
    // One client for every endpoint; without it no endpoint is asked.
    auto const client = platform::HttpClient::create({ .ca_file = stand_in.ca_file });
    if (!client)
        return make_error(client.error().code, "failed to create backend client: " + client.error().message);
    // Fixed once before the loop, so all endpoints draw on the same budget. The steady clock keeps
    // changes of the system time from stretching or shortening it.
    std::optional<std::chrono::steady_clock::time_point> const deadline
        = options.budget ? std::optional(std::chrono::steady_clock::now() + *options.budget) : std::nullopt;
    // Besides the error text, this tells the loop whether an endpoint has already failed, so each
    // path that moves on to the next endpoint must set it.
    std::string last_failure;
    bool budget_spent = false;
    auto const query = catalogue_query(os);
    for (auto const& endpoint : endpoints) {
        auto timeout = options.timeout;
        bool budget_bound = false;
        if (deadline) {
            // Rounded up, so a remaining 0.3 ms counts as 1 ms and not as spent.
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            // The first endpoint is tried even with a zero budget, so a fetch that ends here has a
            // failure text to return.
            if (left <= std::chrono::milliseconds::zero() && !last_failure.empty()) {
                budget_spent = true;
                break;
            }
            // Never 0: to the library that means no limit at all.
            timeout = std::clamp(left, std::chrono::milliseconds(1), options.timeout);
            // With an 8 s timeout and a 10 s budget, the first request gets 8 s and is not bound
            // by the budget. If it uses them up, the second gets about 2 s and is.
            budget_bound = timeout < options.timeout;
        }
        // An endpoint that cannot take the query is skipped like one that failed, so one bad piece
        // in the configured list does not block the rest.
        auto url = platform::append_query(endpoint, query);
        if (!url) {
            last_failure = fmt::format("{} => request failed: {}", endpoint, url.error().message);
            continue;
        }
        // Kept outside the request so that the status is still known when the request itself ends
        // in an error, as it may after the head has arrived.
        std::optional<long> status;
        auto reply = client->request({
            .url = platform::Url::own(std::move(*url)),
            .resolve = stand_in.resolve,
            .connect_timeout = timeout,
            .total_timeout = timeout,
            .body_cap = options.body_limit,
            .on_head = [&](platform::HttpHead const& head) -> Result<platform::BodyStep> {
                status = head.status;
                // The body of a failed status is never read: stop here rather than wait for it.
                return head.status >= 200 && head.status <= 299 ? platform::BodyStep::read : platform::BodyStep::skip;
            },
        });
        // No head arrived, so the failure is one of the request. With a head, the status decides
        // below which text is used.
        if (!reply && !status) {
            last_failure = fmt::format("{} => request failed: {}", endpoint, reply.error().message);
            // Timed out on the budget's time: it is spent, though the library, which counts whole
            // milliseconds on a clock of its own, may end a moment before our deadline. Any
            // other failure (a redirect loop, a refused connection) moves on while time is left.
            if (budget_bound && reply.error().code == Code::timed_out) {
                budget_spent = true;
                break;
            }
            continue;
        }
        // A skipped body may come back as a reply or as an error; both carry a status by now.
        auto const code = reply ? reply->head.status : *status;
        if (code < 200 || code > 299) {
            last_failure = fmt::format("{} => http {} {}", endpoint, code,
                platform::http_status_reason(code).value_or("<unknown status code>"));
            continue;
        }
        // The status was good but the body could not be read whole, for instance because it passed
        // body_limit.
        if (!reply) {
            last_failure = fmt::format("{} => invalid json: {}", endpoint, reply.error().message);
            continue;
        }
        // Checked on the raw text, before a deeply nested document is built.
        if (json::nesting_exceeds(reply->body)) {
            last_failure = fmt::format("{} => invalid json: {}", endpoint, json::too_deep_text);
            continue;
        }
        nlohmann::json document;
        try {
            document = nlohmann::json::parse(reply->body);
        } catch (nlohmann::json::exception const& e) {
            last_failure = fmt::format("{} => invalid json: {}", endpoint, e.what());
            continue;
        }
        // The rows point into document, which lives for this pass of the loop; the entries made
        // from them own their texts.
        auto const rows = extract_source_list(document);
        if (rows.empty()) {
            last_failure = fmt::format("{} => empty list payload", endpoint);
            continue;
        }
        // Counts the raw rows, before invalid ones and duplicates are dropped, so an oversized
        // reply is refused without converting any.
        if (rows.size() > max_catalogue_rows) {
            last_failure = fmt::format("{} => too many rows: {} (at most {})", endpoint, rows.size(), max_catalogue_rows);
            continue;
        }
        std::vector<records::FfmpegSourceEntry> entries;
        std::unordered_set<std::string> keys;
        for (auto const& row : rows) {
            auto entry = parse_ffmpeg_source_entry(row, os);
            if (!entry)
                continue;
            // Taken from the reply, not from the endpoint asked, and set before the row key is
            // computed from the entry.
            entry->url_origin = platform::Url::named_by(reply->origin, "").origin_name();
            // The key is computed before the entry is moved from. The second member is true only
            // when the key was new, which keeps the first of several duplicates.
            if (keys.insert(records::ffmpeg_source_row_key(*entry)).second)
                entries.push_back(std::move(*entry));
        }
        // The reply had rows, but none was usable, so the next endpoint gets its turn.
        if (entries.empty()) {
            last_failure = fmt::format("{} => no valid ffmpeg rows", endpoint);
            continue;
        }
        // Lists of several endpoints are not merged, and the rows keep the server's order.
        return entries;
    }
    // With no endpoints the loop does not run, and the result is Code::unavailable with an empty
    // text.
    return make_error(budget_spent ? Code::timed_out : Code::unavailable, std::move(last_failure));
}

asio::awaitable<Result<std::vector<records::FfmpegSourceEntry>>> fetch_backend_ffmpeg_sources(std::string os, CatalogueFetchOptions options)
{
    std::string name = "fetch_backend_ffmpeg_sources";
    // The closure owns os, so the view passed to the fetch stays valid on the pool's thread. The
    // environment is read there too, when the work runs.
    auto work = [os = std::move(os), options] {
        auto const endpoints = ffmpeg_sources_urls();
        return fetch_ffmpeg_sources(os, endpoints, options);
    };
    auto fetched = co_await framework::join_blocking(std::move(name), std::move(work));
    co_return fetched;
}

}
