#pragma once
// The file-system reads the page makes, as the JSON it receives.

#include "framework/acl/scope.hpp"
#include "platform/error.hpp"

#include <nlohmann/json.hpp>

namespace ombrix::framework {

// [{name, isDirectory, isFile, isSymlink}] of a folder the scope admits; links are
// reported as links, not followed.
Result<nlohmann::json> read_dir(std::string_view path, FsScope const& scope);

// {isFile, isDirectory, isSymlink, size, mtime, atime, birthtime, readonly, ...} of a path
// the scope admits, following links; times in milliseconds since the Unix epoch.
Result<nlohmann::json> stat_path(std::string_view path, FsScope const& scope);

}
