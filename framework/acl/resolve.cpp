/*
 * Turns permission references into the commands and scopes they stand for. resolve_references
 * splits each reference and hands it to Resolver::expand, which finds it as a default group, a set
 * or a permission; groups go through expand_group back to expand, and permissions end in add. The
 * results gather in the one AclResolution held by the resolver, in the order reached. The first
 * error ends the walk, and the partial result is discarded.
 */
#include "framework/acl/resolve.hpp"

#include <fmt/format.h>

namespace ombrix::framework {

std::string command_key(std::string_view manifest, std::string_view command)
{
    std::string_view module = manifest;
    // Five is the length of "core:", so manifest "core:path" and command "join" give
    // "plugin:path|join".
    if (module.starts_with("core:"))
        module.remove_prefix(5);
    return fmt::format("plugin:{}|{}", module, command);
}

namespace {

// Data is compiled in, but a group naming itself must not recurse forever.
constexpr int max_depth = 16;

// Holds references to the caller's manifests and labels, so it must not outlive the call that made
// it.
struct Resolver {
    AclManifestMap const& manifests;
    std::vector<std::string> const& windows;
    AclResolution out;

    AclGrantEntry entry() const { return { ExecutionContext::local, {}, windows, {}, std::nullopt }; }

    void add(std::string const& manifest_name, AclPermission const& permission)
    {
        for (auto const& command : permission.allow_commands)
            out.allowed[command_key(manifest_name, command)].push_back(entry());
        for (auto const& command : permission.deny_commands)
            out.denied[command_key(manifest_name, command)].push_back(entry());
        // A permission that names commands stops here, and its scopes do not reach the plugin-wide
        // ones.
        if (!permission.allow_commands.empty() || !permission.deny_commands.empty())
            return;
        if (!permission.allow_scopes && !permission.deny_scopes)
            return;
        auto& scope = out.global_scopes[manifest_name];
        if (permission.allow_scopes)
            scope.allow.insert(scope.allow.end(), permission.allow_scopes->begin(), permission.allow_scopes->end());
        if (permission.deny_scopes)
            scope.deny.insert(scope.deny.end(), permission.deny_scopes->begin(), permission.deny_scopes->end());
    }

    Result<void> expand_group(std::string const& manifest_name, AclPermissionSet const& group, int depth)
    {
        for (auto const& member : group.members) {
            // An unqualified member belongs to the manifest of its group, while a qualified one
            // may lead into another manifest.
            auto reference = split_reference(member);
            TRY_VOID(expand(reference.manifest.value_or(manifest_name), reference.identifier, depth + 1));
        }
        return {};
    }

    Result<void> expand(std::string const& manifest_name, std::string const& identifier, int depth)
    {
        // References start at depth 0 and each group adds one, so depth 16 is still expanded and
        // 17 is refused.
        if (depth > max_depth)
            return make_error(Code::invalid_argument, fmt::format("permission groups nest too deeply at {}:{}", manifest_name, identifier));
        auto manifest = manifests.find(manifest_name);
        if (manifest == manifests.end())
            return make_error(Code::not_found, fmt::format("unknown permission manifest {}", manifest_name));
        auto const& m = manifest->second;
        // "default" is taken before the lookups below, so a set or permission stored under that
        // name is not reached.
        if (identifier == "default") {
            if (!m.default_group)
                return make_error(Code::not_found, fmt::format("manifest {} has no default group", manifest_name));
            return expand_group(manifest_name, *m.default_group, depth);
        }
        if (auto set = m.sets.find(identifier); set != m.sets.end())
            return expand_group(manifest_name, set->second, depth);
        if (auto permission = m.permissions.find(identifier); permission != m.permissions.end()) {
            add(manifest_name, permission->second);
            return {};
        }
        return make_error(Code::not_found, fmt::format("unknown permission {}:{}", manifest_name, identifier));
    }
};

}

Result<AclResolution> resolve_references(
    AclManifestMap const& manifests, std::span<std::string const> references, std::vector<std::string> const& windows)
{
    Resolver resolver { manifests, windows, {} };
    for (auto const& reference : references) {
        auto split = split_reference(reference);
        if (!split.manifest)
            return make_error(Code::invalid_argument, fmt::format("permission reference {} names no manifest", reference));
        TRY_VOID(resolver.expand(*split.manifest, split.identifier, 0));
    }
    // The move is spelled out because out is a member, which a plain return would copy.
    return std::move(resolver.out);
}

}
