/*
 * Decides whether a window or webview may run a command, and hands out the scopes that belong to
 * the answer. resolve_access() turns the command name into a key, consults the denied and then the
 * allowed map, and keeps the entries that fit the caller. Those entries can then be passed to
 * command_scopes(), while global_scope() is looked up by plugin name alone. The tables are filled
 * by the constructor and only read by the methods here.
 */
#include "framework/acl/authority.hpp"

#include "framework/acl/glob.hpp"

#include <algorithm>

namespace ombrix::framework {

AclAuthority::AclAuthority(Options options)
    : m_manifests(std::move(options.manifests))
    , m_allowed(std::move(options.allowed))
    , m_denied(std::move(options.denied))
    , m_command_scopes(std::move(options.command_scopes))
    , m_global_scopes(options.global_scopes.begin(), options.global_scopes.end())
    , m_app_has_manifest(options.app_has_manifest)
{
}

// "plugin:fs|read_dir|x" gives "plugin:fs|read_dir": text after a second bar is dropped. Without a
// bar the name is returned whole, and without the prefix there is no key.
std::optional<std::string> AclAuthority::command_key_of(std::string_view command_name)
{
    constexpr std::string_view prefix = "plugin:";
    if (!command_name.starts_with(prefix))
        return std::nullopt;
    auto rest = command_name.substr(prefix.size());
    auto bar = rest.find('|');
    if (bar == std::string_view::npos)
        return std::string(command_name);
    auto command = rest.substr(bar + 1);
    command = command.substr(0, command.find('|'));
    return std::string(prefix) + std::string(rest.substr(0, bar)) + "|" + std::string(command);
}

static bool entry_matches(AclGrantEntry const& entry, AclCaller const& caller)
{
    if (entry.context != caller.origin)
        return false;
    // The URL pattern counts for remote entries only; a local entry is matched by its labels
    // alone.
    if (entry.context == ExecutionContext::remote && !glob_match(entry.remote_url, caller.url))
        return false;
    auto matches = [](std::vector<std::string> const& patterns, std::string_view label) {
        return std::ranges::any_of(patterns, [&](auto const& pattern) { return glob_match(pattern, label); });
    };
    // One matching list is enough. Two empty lists match no caller.
    return matches(entry.windows, caller.window) || matches(entry.webviews, caller.webview);
}

Result<std::vector<AclGrantEntry>> AclAuthority::resolve_access(std::string_view command_name, AclCaller const& caller) const
{
    auto key = command_key_of(command_name);
    // Success with no entries, unlike a plugin command, whose success carries at least one.
    if (!key && !m_app_has_manifest)
        return std::vector<AclGrantEntry> {};
    auto refused = [&] {
        return make_error(Code::denied, "Command " + std::string(command_name) + " not allowed by ACL");
    };
    auto lookup = key.value_or(std::string(command_name));
    // Checked first, so a denied key is refused for every caller even if it is also allowed.
    if (m_denied.contains(lookup))
        return refused();
    auto granted = m_allowed.find(lookup);
    if (granted == m_allowed.end())
        return refused();
    std::vector<AclGrantEntry> matching;
    for (auto const& entry : granted->second) {
        if (entry_matches(entry, caller))
            matching.push_back(entry);
    }
    if (matching.empty())
        return refused();
    return matching;
}

Result<void> AclAuthority::check(std::string_view command_name, std::string_view window_label) const
{
    // One label stands for both window and webview; origin and URL keep their defaults.
    TRY(resolve_access(command_name, { .window = window_label, .webview = window_label }));
    return {};
}

AclScope const& AclAuthority::global_scope(std::string_view plugin) const
{
    // Static, so the returned reference stays valid for an unknown plugin too.
    static AclScope const none;
    auto found = m_global_scopes.find(plugin);
    return found == m_global_scopes.end() ? none : found->second;
}

std::vector<AclScope const*> AclAuthority::command_scopes(std::vector<AclGrantEntry> const& entries) const
{
    std::vector<AclScope const*> out;
    for (auto const& entry : entries) {
        if (!entry.scope_id)
            continue;
        // An id without a scope is skipped. The pointers refer to this object's map and must not
        // outlive it.
        if (auto found = m_command_scopes.find(*entry.scope_id); found != m_command_scopes.end())
            out.push_back(&found->second);
    }
    return out;
}

}
