/*
 * Decides whether a path or URL is within a plugin's scope. The constructors turn scope values
 * into pattern lists, and admit compares the normalised argument with them: a denied match
 * refuses, and so does the lack of an allowed one. Links are resolved both in the folder a
 * variable names and in the argument, so the two are compared in the same form. The path returned
 * by admit is the one to give to open_admitted, which walks it again from the root.
 */
#include "framework/acl/scope.hpp"

#include "framework/acl/glob.hpp"
#include "framework/json/utf8.hpp"
#include "framework/plugins/base_directory.hpp"
#include "platform/paths.hpp"
#include "platform/url.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>
#include <system_error>

namespace ombrix::framework {

namespace fs = std::filesystem;

std::optional<fs::path> resolve_known_folder(std::string_view variable)
{
    auto value = [](Result<fs::path> result) -> std::optional<fs::path> {
        if (!result)
            return std::nullopt;
        return *result;
    };
    if (variable == "$HOME")
        return value(platform::home_dir());
    if (variable == "$DOWNLOAD")
        return value(platform::downloads_dir());
    if (variable == "$TEMP")
        return platform::temp_dir();
    if (variable == "$CACHE")
        return value(resolve_base_directory(BaseDirectory::Cache, {}));
    if (variable == "$DATA" || variable == "$LOCALDATA")
        return value(platform::local_data_dir());
    return std::nullopt;
}

int open_admitted(std::filesystem::path const& real, int flags)
{
    int dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    std::vector<std::string> parts;
    for (auto const& part : real.relative_path())
        parts.push_back(part.native());
    // The root itself has no components, so it is opened as "." under the descriptor already held.
    if (parts.empty()) {
        int const fd = openat(dir, ".", flags | O_CLOEXEC);
        // close may overwrite errno, and the caller reads the reason from it.
        int const error = errno;
        close(dir);
        errno = error;
        return fd;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        bool const last = i + 1 == parts.size();
        // Folders on the way are opened with O_PATH, which asks for no read permission on them;
        // the caller's flags apply to the last component alone.
        int const next = openat(dir, parts[i].c_str(), last ? flags | O_NOFOLLOW | O_CLOEXEC : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int const error = errno;
        close(dir);
        if (next < 0) {
            errno = error;
            return -1;
        }
        dir = next;
    }
    return dir;
}

Result<fs::path> resolve_real_path(fs::path const& path)
{
    if (path.empty())
        return make_error(Code::invalid_argument, "empty path");
    std::error_code error;
    auto absolute = fs::absolute(path, error);
    if (error)
        return make_error(Code::io, "absolute: " + error.message());
    // ".." is removed from the text before links are looked up, so "/a/link/../b" means "/a/b"
    // wherever the link points. Parts that do not exist are kept as written, so a file about to be
    // created can be checked too.
    auto real = fs::weakly_canonical(absolute.lexically_normal(), error);
    if (error)
        return make_error(Code::io, "canonical: " + error.message());
    // weakly_canonical keeps a trailing separator; scope patterns have none.
    auto text = real.native();
    // The size test leaves "/" itself whole.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return fs::path(text);
}

namespace {

std::optional<std::string> value_of(AclValue const& value, std::string const& key)
{
    auto const* map = std::get_if<AclValue::Map>(&value.value);
    if (!map)
        return std::nullopt;
    auto found = map->find(key);
    if (found == map->end())
        return std::nullopt;
    auto const* text = std::get_if<std::string>(&found->second.value);
    if (!text)
        return std::nullopt;
    return *text;
}

// "$HOME/**" -> "<real home, escaped>/**"; nullopt when the variable is unknown.
std::optional<std::string> path_pattern(std::string const& pattern, PathVariableResolver const& resolver)
{
    // Without a variable a pattern must be absolute, since it is compared with absolute paths; a
    // relative one is dropped.
    if (!pattern.starts_with('$'))
        return pattern.starts_with('/') ? std::optional(pattern) : std::nullopt;
    auto slash = pattern.find('/');
    auto variable = pattern.substr(0, slash);
    auto folder = resolver(variable);
    if (!folder)
        return std::nullopt;
    auto real = resolve_real_path(*folder);
    if (!real)
        return std::nullopt;
    // A folder name may hold "*" or "?", which must stay literal in the pattern.
    auto base = glob_escape(real->native());
    if (slash == std::string::npos)
        return base;
    if (base == "/")
        base.clear();
    return base + pattern.substr(slash);
}

// C0, DEL and C1 controls; the bidirectional marks, embeddings, overrides and isolates.
bool has_control_or_bidi(std::string_view text)
{
    // Continuation bytes are read without a bounds check, so the text must already be known to be
    // valid UTF-8.
    for (std::size_t i = 0; i < text.size();) {
        auto const lead = static_cast<unsigned char>(text[i]);
        std::size_t const length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        // The mask drops the length bits of the lead byte. U+202E is e2 80 ae: e2 & 0f gives 2,
        // the next byte makes it 80, and the last one 202e, an override.
        char32_t code = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k)
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        i += length;
        if (code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x061c || code == 0x200e || code == 0x200f
            || (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069))
            return true;
    }
    return false;
}

bool any_match(std::vector<std::string> const& patterns, std::string_view text, std::optional<char> separator)
{
    return std::ranges::any_of(patterns, [&](auto const& pattern) { return glob_match(pattern, text, separator); });
}

}

FsScope::FsScope(AclScope const& scope, PathVariableResolver resolver)
{
    auto collect = [&](std::vector<AclValue> const& values, std::vector<std::string>& out) {
        for (auto const& value : values) {
            auto text = value_of(value, "path");
            if (!text)
                continue;
            if (auto pattern = path_pattern(*text, resolver))
                out.push_back(std::move(*pattern));
        }
    };
    collect(scope.allow, m_allow);
    collect(scope.deny, m_deny);
}

Result<fs::path> FsScope::admit(std::string_view path) const
{
    auto forbidden = [&] { return make_error(Code::denied, "forbidden path: " + std::string(path)); };
    // System calls stop at a NUL while the patterns would see the whole text, so such a path is
    // refused before it is resolved.
    if (path.empty() || path.find('\0') != std::string_view::npos)
        return forbidden();
    auto real = resolve_real_path(fs::path(path));
    if (!real)
        return forbidden();
    auto const& text = real->native();
    if (any_match(m_deny, text, '/') || !any_match(m_allow, text, '/'))
        return forbidden();
    // The resolved path is what was checked, so callers must use it in place of their argument.
    return *real;
}

UrlScope::UrlScope(AclScope const& scope)
{
    for (auto const& value : scope.allow) {
        if (auto text = value_of(value, "url"))
            m_allow.push_back(std::move(*text));
    }
    for (auto const& value : scope.deny) {
        if (auto text = value_of(value, "url"))
            m_deny.push_back(std::move(*text));
    }
}

Result<void> UrlScope::admit(std::string_view url) const
{
    auto refused = [&] { return make_error(Code::denied, "Not allowed to open url " + std::string(url)); };
    // The scheme is case-insensitive, so "HTTPS:" is matched as "https:".
    auto const scheme = platform::url_scheme(url);
    if (!scheme)
        return refused();
    // Just the scheme is normalised; the rest keeps its case, and patterns are case-sensitive
    // there.
    std::string const normal = *scheme + std::string(url.substr(scheme->size()));
    // Control characters never belong in a URL handed on to another program, nor marks
    // that make it read differently from what is opened.
    if (!json::is_valid_utf8(normal) || has_control_or_bidi(normal))
        return refused();
    if (any_match(m_deny, normal, std::nullopt) || !any_match(m_allow, normal, std::nullopt))
        return refused();
    return {};
}

}
