#pragma once
// The scope checks of the plugins that take paths (fs) and URLs (opener).

#include "framework/acl/model.hpp"
#include "platform/error.hpp"

#include <filesystem>
#include <functional>

namespace ombrix::framework {

// "$HOME" -> the home folder; nullopt for a variable we cannot resolve here.
using PathVariableResolver = std::function<std::optional<std::filesystem::path>(std::string_view)>;

// $HOME, $DOWNLOAD, $TEMP, $CACHE, $DATA and $LOCALDATA.
std::optional<std::filesystem::path> resolve_known_folder(std::string_view variable);

// Makes a path absolute and normal, then resolves every link of the part that exists,
// so that ".." or a link cannot lead out of a folder the scope names.
Result<std::filesystem::path> resolve_real_path(std::filesystem::path const& path);

// Opens a path admit() returned, one component at a time from the root, following no link:
// the admitted path has none, so a link met on the way is a folder swapped after the check,
// and opening stops there (errno ENOTDIR or ELOOP) instead of going where it leads. The
// descriptor, or -1 with errno set.
int open_admitted(std::filesystem::path const& real, int flags);

class FsScope {
public:
    // Values are {"path": pattern}; other values are ignored. A pattern whose variable
    // does not resolve matches nothing.
    FsScope(AclScope const& scope, PathVariableResolver resolver = resolve_known_folder);

    // The resolved path when an allowed pattern matches and no denied one does, else
    // Error{denied, "forbidden path: " + path}.
    Result<std::filesystem::path> admit(std::string_view path) const;

private:
    std::vector<std::string> m_allow;
    std::vector<std::string> m_deny;
};

class UrlScope {
public:
    // Values are {"url": pattern}; "*" matches any text.
    explicit UrlScope(AclScope const& scope);

    // Success when an allowed pattern matches and no denied one does, else
    // Error{denied, "Not allowed to open url " + url}.
    Result<void> admit(std::string_view url) const;

private:
    std::vector<std::string> m_allow;
    std::vector<std::string> m_deny;
};

}
