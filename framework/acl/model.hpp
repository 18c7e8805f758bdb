#pragma once
// The permission records: manifests of permissions and groups, the grant a window holds,
// and the scope values that limit what a plugin accepts.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ombrix::framework {

// One scope value. Maps are sorted by key.
struct AclValue {
    using List = std::vector<AclValue>;
    using Map = std::map<std::string, AclValue>;
    std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, List, Map> value { nullptr };

    bool operator==(AclValue const&) const = default;

    // A single-entry map {key: text}, the only form the compiled data uses.
    static AclValue entry(std::string key, std::string text);
    // The value as plugins read it; a non-finite double becomes null.
    nlohmann::json to_json() const;
};

struct AclPermission {
    std::string identifier {};
    std::optional<std::string> description {};
    std::vector<std::string> allow_commands {};
    std::vector<std::string> deny_commands {};
    std::optional<std::vector<AclValue>> allow_scopes {};
    std::optional<std::vector<AclValue>> deny_scopes {};
    std::optional<std::vector<std::string>> platforms {};
    std::optional<std::uint64_t> permission_version {};

    bool operator==(AclPermission const&) const = default;
};

struct AclPermissionSet {
    std::string identifier {};
    std::string description {};
    std::vector<std::string> members {};

    bool operator==(AclPermissionSet const&) const = default;
};

struct AclManifest {
    std::optional<AclPermissionSet> default_group {};
    std::map<std::string, AclPermission> permissions {};
    std::map<std::string, AclPermissionSet> sets {};
    std::optional<nlohmann::json> scope_schema {};
};

using AclManifestMap = std::map<std::string, AclManifest>;

enum class ExecutionContext {
    local,
    remote,
};

// One way a window's capability reaches a permission allowing a command.
struct AclGrantEntry {
    ExecutionContext context { ExecutionContext::local };
    // Only for remote entries: the URL pattern of the pages it admits.
    std::string remote_url {};
    std::vector<std::string> windows {};
    std::vector<std::string> webviews {};
    std::optional<std::uint64_t> scope_id {};

    bool operator==(AclGrantEntry const&) const = default;
};

// Command key ("plugin:M|C") to the entries that grant (or deny) it.
using AclCommandMap = std::map<std::string, std::vector<AclGrantEntry>>;

struct AclScope {
    std::vector<AclValue> allow {};
    std::vector<AclValue> deny {};

    bool operator==(AclScope const&) const = default;
};

// "allow-" / "deny-" + the command with every "_" turned into "-".
std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);

// "core:path:default" -> {"core:path", "default"}; a plain identifier has no manifest.
struct AclReference {
    std::optional<std::string> manifest;
    std::string identifier {};
};
AclReference split_reference(std::string_view reference);

}
