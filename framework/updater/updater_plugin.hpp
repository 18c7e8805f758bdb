#pragma once
// The updater plugin: check asks the configured endpoint for a newer release, download
// fetches its package beside the executable and refuses it unless its minisign signature
// verifies against the configured key, its signed comment names this product, operating
// system, architecture and the offered version, and it is a program this machine runs;
// install checks it all again and renames it over the executable. The
// transfers are the application's (its download engine), handed in.

#include "framework/plugins/plugin.hpp"
#include "platform/http_client.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ombrix::framework {

struct ReleaseText {
    std::string body;
    // The package URL it names keeps it.
    platform::ReplyOrigin origin;
};

struct UpdaterTransport {
    // The body of a successful GET asking for JSON; an error for anything else.
    std::function<Result<ReleaseText>(std::string const& url)> fetch_release;
    // The whole body written to destination, or an error (and nothing at destination).
    std::function<Result<void>(platform::Url const& url, std::filesystem::path const& destination)> download;
};

struct UpdaterOptions {
    UpdaterTransport transport;
    // The file an installed update replaces: the running program.
    std::filesystem::path executable;
    // The product a package must be signed for: the "file:" field of its trusted comment,
    // beside "os:", "arch:" and "version:".
    std::string product;
};

std::unique_ptr<Plugin> make_updater_plugin(UpdaterOptions options);

// https, or plain http to a loopback host.
bool is_allowed_update_endpoint(std::string_view url);

}
