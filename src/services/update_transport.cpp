/*
 * Gives the updater its two transfers as callbacks without state: one returns a release
 * description with the origin its reply reports, the other writes a package to the path it is
 * given. Each has its own size cap.
 */
#include "src/services/update_transport.hpp"

#include "platform/http_client.hpp"
#include "src/services/download.hpp"

#include <fmt/format.h>

namespace ombrix::services {

framework::UpdaterTransport update_transport()
{
    return {
        .fetch_release = [](std::string const& url) -> Result<framework::ReleaseText> {
            auto reply = TRY(platform::http_request({
                .url = platform::Url::own(url),
                .headers = { "Accept: application/json" },
                .connect_timeout = std::chrono::seconds(30),
                .total_timeout = std::chrono::seconds(30),
                .body_cap = release_body_cap,
                .on_head = [](platform::HttpHead const& head) -> Result<platform::BodyStep> {
                    // The status is judged at the head, so an error page is never taken for a
                    // release description.
                    if (head.status < 200 || head.status > 299)
                        return make_error(Code::unavailable, fmt::format("status {}", status_text(head.status)));
                    return platform::BodyStep::read;
                },
            }));
            return framework::ReleaseText { .body = std::move(reply.body), .origin = reply.origin };
        },
        .download = [](platform::Url const& url, std::filesystem::path const& destination) -> Result<void> {
            // TRY passes a failure on; what download_file yields on success is dropped, as the
            // updater expects no value.
            TRY(download_file({ .url = url, .destination = destination, .max_bytes = package_cap }));
            return {};
        },
    };
}

}
