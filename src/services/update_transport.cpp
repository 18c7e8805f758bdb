#include "src/services/update_transport.hpp"

#include "src/services/catalogue_client.hpp"
#include "src/services/download.hpp"

#include <fmt/format.h>

namespace ombrix::services {

framework::UpdaterTransport update_transport()
{
    return {
        .fetch_release = [](std::string const& url) -> Result<std::string> {
            auto client = TRY(CatalogueClient::create({ .timeout = std::chrono::seconds(30), .body_limit = 1024 * 1024 }));
            auto reply = client.get(url);
            if (!reply)
                return make_error(Code::unavailable, reply.error());
            if (reply->status < 200 || reply->status > 299)
                return make_error(Code::unavailable, fmt::format("status {}", status_text(reply->status)));
            if (reply->body_error)
                return make_error(Code::unavailable, *reply->body_error);
            return std::move(reply->body);
        },
        .download = [](std::string const& url, std::filesystem::path const& destination) -> Result<void> {
            TRY(download_file({ .url = url, .destination = destination }));
            return {};
        },
    };
}

}
