#pragma once
// The `asset` scheme: files on disk, served to the window only inside the configured
// scope. "asset://localhost/" followed by the percent-encoded absolute path.

#include "framework/acl/scope.hpp"
#include "framework/webview/origin.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace ombrix::framework {

inline constexpr std::string_view asset_scheme = "asset";

// The file scope of the scheme: each entry a path pattern ("$CACHE/**").
FsScope asset_protocol_scope(std::vector<std::string> const& patterns, PathVariableResolver resolver = resolve_known_folder);

// What the scheme answers a request for uri: the open file, which the view reads as it goes
// (200), 403 for anything the scope does not admit (links resolved first), 404 when an
// admitted path is no file.
SchemeResponse serve_asset_file(std::string_view uri, FsScope const& scope);

}
