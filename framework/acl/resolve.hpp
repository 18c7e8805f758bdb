#pragma once
// Expands a window's permission references over the manifests into what the window holds.

#include "framework/acl/model.hpp"
#include "platform/error.hpp"

#include <span>

namespace ombrix::framework {

struct AclResolution {
    AclCommandMap allowed;
    AclCommandMap denied;
    // Plugin name to the scope values of permissions without commands, repeats kept.
    std::map<std::string, AclScope> global_scopes;
};

// "core:window" and "window" both give module "window"; the key is "plugin:M|C".
std::string command_key(std::string_view manifest, std::string_view command);

// Each reference is qualified ("manifest:identifier"); every permission reached adds one
// local entry for `windows`. An unknown manifest or identifier fails with its name.
Result<AclResolution> resolve_references(
    AclManifestMap const& manifests, std::span<std::string const> references, std::vector<std::string> const& windows);

}
