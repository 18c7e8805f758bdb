/*
 * Answers requests of the asset scheme with open files from disk. serve_asset_file takes the path
 * out of the URI, has the scope resolve and admit it, then opens the path the scope returned, not
 * the one requested.
 */
#include "framework/webview/asset_protocol.hpp"

#include "platform/fd.hpp"
#include "platform/url.hpp"

#include <cstdint>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

namespace ombrix::framework {

namespace {

constexpr std::string_view asset_origin = "asset://localhost/";

SchemeResponse status_only(int status)
{
    return { .status = status, .mime = "text/plain", .body = {} };
}

}

FsScope asset_protocol_scope(std::vector<std::string> const& patterns, PathVariableResolver resolver)
{
    AclScope scope;
    for (auto const& pattern : patterns)
        scope.allow.push_back(AclValue::entry("path", pattern));
    return FsScope(scope, std::move(resolver));
}

SchemeResponse serve_asset_file(std::string_view uri, FsScope const& scope)
{
    if (!uri.starts_with(asset_origin))
        return status_only(403);
    auto encoded = uri.substr(asset_origin.size());
    // Cut before decoding, so an escaped "?" stays in the name: "a%3Fb.mp4?t=1" becomes "a?b.mp4".
    encoded = encoded.substr(0, encoded.find_first_of("?#"));
    auto decoded = platform::percent_decode(encoded, platform::BadEscape::fail);
    if (!decoded)
        return status_only(403);
    // The origin's own slash was cut off with it: "home/a.png" becomes "/home/a.png", while
    // "%2Fhome/a.png" already has one.
    if (!decoded->starts_with('/'))
        *decoded = fmt::format("/{}", *decoded);
    // admit refuses a NUL, resolves every link and "..", and matches the real path.
    auto const real = scope.admit(*decoded);
    if (!real)
        return status_only(403);
    // Without O_NONBLOCK, opening a FIFO would wait for a writer; fstat then refuses whatever is
    // no regular file.
    platform::Fd file(open_admitted(*real, O_RDONLY | O_NONBLOCK));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return status_only(404);
    // Handed over open, not read: a video of gigabytes is neither held whole nor read on the
    // UI thread.
    return {
        .status = 200,
        .mime = std::string(mime_type(real->native())),
        .body = {},
        .file = std::move(file),
        .file_size = std::int64_t(info.st_size),
    };
}

}
