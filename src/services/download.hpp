#pragma once
// The one download engine: builds, models and update packages fetch through it.
//
// Requests go through platform's HTTP client, so every hop keeps to its URL rule and TLS is
// always verified. The body
// goes to "<destination>.part", which is renamed onto the destination once complete, so
// a destination never holds half a file. Cancellation is asked between reads.

#include "platform/error.hpp"
#include "platform/http_client.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::services {

inline constexpr std::string_view download_canceled_text = "download canceled";

struct DownloadHead {
    long status { 0 };
    // The length the response announces for its body; none without a Content-Length.
    std::optional<std::uint64_t> total {};
};

struct DownloadProgress {
    std::uint64_t downloaded { 0 };
    std::optional<std::uint64_t> total {};
};

struct DownloadRequest {
    platform::Url url {};
    std::filesystem::path destination {};
    // Once the response is accepted and the part file exists, before the first read.
    std::function<void(DownloadHead const&)> on_head {};
    // After each chunk has been written.
    std::function<void(DownloadProgress const&)> on_chunk {};
    // Asked while resolving, connecting and waiting for the head (at least once a second),
    // before every read and once more after the last; true ends the download with
    // download_canceled_text and removes the part file.
    std::function<bool()> is_cancelled {};
    // Bytes a response without a Content-Length may bring; none: no cap.
    std::optional<std::uint64_t> max_unannounced_bytes {};
    int max_redirects { 10 };
    std::chrono::seconds connect_timeout { 30 };
    // No byte for this long, waiting for the head or within the body, fails the download.
    std::chrono::seconds stall_timeout { 30 };
    std::size_t buffer_size { 32 * 1024 };
    // A larger body, announced or received, fails the download.
    std::uint64_t max_bytes { std::uint64_t(1) << 40 };
};

// "404 Not Found"; "<unknown status code>" in place of a phrase the standard lacks.
std::string status_text(long status);

// The URL rule of the HTTP client, for a first URL and where it came from.
Result<void> check_download_url(platform::Url const& url);

// Downloads the body into the destination. A download that fails or is cancelled leaves
// no part file; a refused status creates none.
Result<DownloadProgress> download_file(DownloadRequest const& request);

}
