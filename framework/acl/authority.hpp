#pragma once
// Decides whether a window may call a framework or plugin command ("plugin:M|C").

#include "framework/acl/model.hpp"
#include "platform/error.hpp"

#include <string_view>

namespace ombrix::framework {

// Who is calling: the window and web view labels and where the page came from.
struct AclCaller {
    std::string_view window {};
    std::string_view webview {};
    ExecutionContext origin { ExecutionContext::local };
    std::string_view url {};
};

class AclAuthority {
public:
    struct Options {
        AclManifestMap manifests {};
        AclCommandMap allowed {};
        AclCommandMap denied {};
        std::map<std::uint64_t, AclScope> command_scopes {};
        std::map<std::string, AclScope> global_scopes {};
        bool app_has_manifest = false;
    };

    // Grants nothing: every framework and plugin command is refused.
    AclAuthority() = default;
    explicit AclAuthority(Options options);

    // Success, or Error{denied, "Command " + name + " not allowed by ACL"}. The
    // application's own commands (no "plugin:" prefix) always pass.
    Result<void> check(std::string_view command_name, std::string_view window_label) const;

    // The matching entries for a call, or the refusal above. An application command
    // passes with no entries.
    Result<std::vector<AclGrantEntry>> resolve_access(std::string_view command_name, AclCaller const& caller) const;

    // The scope a plugin checks its arguments against; empty when it has none.
    AclScope const& global_scope(std::string_view plugin) const;
    // The command scopes named by the matching entries of a call.
    std::vector<AclScope const*> command_scopes(std::vector<AclGrantEntry> const& entries) const;

    AclManifestMap const& manifests() const { return m_manifests; }
    AclCommandMap const& allowed_commands() const { return m_allowed; }
    AclCommandMap const& denied_commands() const { return m_denied; }
    std::map<std::uint64_t, AclScope> const& scopes_by_id() const { return m_command_scopes; }
    std::map<std::string, AclScope, std::less<>> const& global_scopes() const { return m_global_scopes; }
    bool app_has_manifest() const { return m_app_has_manifest; }

    // "plugin:M|C|rest" -> "plugin:M|C"; nullopt for an application command.
    static std::optional<std::string> command_key_of(std::string_view command_name);

private:
    AclManifestMap m_manifests;
    AclCommandMap m_allowed;
    AclCommandMap m_denied;
    std::map<std::uint64_t, AclScope> m_command_scopes;
    std::map<std::string, AclScope, std::less<>> m_global_scopes;
    bool m_app_has_manifest = false;
};

}
