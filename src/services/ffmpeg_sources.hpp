#pragma once
// The catalogue of FFmpeg builds: the built-in entries, the server's catalogue and the
// rules both share (row keys, architecture names).

#include "platform/error.hpp"
#include "src/records/ffmpeg_source.hpp"

#include <asio.hpp>
#include <chrono>
#include <compare>
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::services {

enum class FfmpegSourceOs { windows, linux, macos };
enum class FfmpegSourceProvider { veltro, quillon, fenmark, ardley, brisco, tarnwell };

std::string_view os_name(FfmpegSourceOs os);
std::string_view provider_name(FfmpegSourceProvider provider);

// The operating system and architecture this build runs on, as the catalogue names them.
std::string_view running_os_name();
std::string_view current_arch_name();

// ---- built-in catalogue

std::span<FfmpegSourceProvider const> builtin_providers_for_os(FfmpegSourceOs os);
records::FfmpegSourceEntry make_builtin_source_entry(FfmpegSourceProvider provider, FfmpegSourceOs os, std::string_view version,
    std::string_view published_at, std::string_view download_url, std::string_view arch);
// The entries of one provider for one OS, in table order (empty for a pair without builds).
std::vector<records::FfmpegSourceEntry> builtin_ffmpeg_sources(FfmpegSourceProvider provider, FfmpegSourceOs os);
// Dated before undated and newer first, then the greater version text, then the smaller
// source; equal otherwise, so that a stable sort keeps the collection order.
std::weak_ordering ffmpeg_source_order(records::FfmpegSourceEntry const& a, records::FfmpegSourceEntry const& b);
// Every OS's entries, collected in OS and provider order, stably sorted.
std::vector<records::FfmpegSourceEntry> build_ffmpeg_sources();

// ---- server catalogue

// The endpoints a fetch asks, in order: the pieces of value split at commas, trimmed, the
// empty ones dropped; the three default endpoints when none remains or value is absent.
std::vector<std::string> parse_ffmpeg_sources_urls(std::optional<std::string_view> value);
// The same for OMBRIX_FFMPEG_SOURCES_URL (absent when unset or not UTF-8), read anew on
// every call.
std::vector<std::string> ffmpeg_sources_urls();

// The rows of a reply: a bare array, else the array inside `data` (when the document has
// that key) or inside the document, directly or as its first array member of list,
// items, rows and versions. Points into document.
std::span<nlohmann::json const> extract_source_list(nlohmann::json const& document);

// An entry from one row, or none when the row has no usable version or download URL, or a
// text longer than a real build needs: 8 KiB for the URL, 256 bytes for each other field.
std::optional<records::FfmpegSourceEntry> parse_ffmpeg_source_entry(nlohmann::json const& row, std::string_view default_os);

// A reply with more rows is that endpoint's failure: far more than any real catalogue holds,
// and each row is written to the table while start-up waits.
inline constexpr std::size_t max_catalogue_rows = 10'000;

// The query a catalogue request appends: os, limit 5000 and offset 0, form-encoded.
std::string catalogue_query(std::string_view os);

struct CatalogueFetchOptions {
    // Covers connecting, sending, waiting and reading the whole body of one request.
    std::chrono::milliseconds timeout { std::chrono::seconds(8) };
    // A larger body is that endpoint's invalid-json failure.
    std::size_t body_limit { 4 * 1024 * 1024 };
    // The time of the whole fetch, every endpoint and name resolution included: a request
    // gets no more than what is left, and once it is spent no further endpoint is asked,
    // so the fetch fails with the last endpoint's time-out and Code::timed_out. None: only
    // each request's own.
    std::optional<std::chrono::milliseconds> budget {};
};

// As the HTTP client's: for a server that stands in for a remote one. Apart from the options,
// which a coroutine copies and g++ 12 copies only trivial ones safely there.
struct CatalogueStandIn {
    std::vector<std::string> resolve {};
    std::string ca_file {};
};

// Makes one HTTP client, failing at once with "failed to create backend client: " and its
// text when it cannot be made; then asks the endpoints one after the other and returns the
// first non-empty list of entries (duplicate row keys within the reply dropped, the first
// kept), or the failure text of the last endpoint asked: Code::timed_out when the budget
// ended the fetch, else Code::unavailable. Blocking: run it on the blocking pool.
Result<std::vector<records::FfmpegSourceEntry>> fetch_ffmpeg_sources(std::string_view os, std::span<std::string const> endpoints,
    CatalogueFetchOptions const& options = {}, CatalogueStandIn const& stand_in = {});

// The same over ffmpeg_sources_urls(), on the runtime's blocking pool.
asio::awaitable<Result<std::vector<records::FfmpegSourceEntry>>> fetch_backend_ffmpeg_sources(
    std::string os, CatalogueFetchOptions options = {});

}
