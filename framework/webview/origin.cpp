/*
 * Decides from the text of addresses and keys what belongs to the application: which asset a
 * request names, who may send messages and where a navigation may go. The asset lookup, the sender
 * check and the navigation decision all rest on is_app_origin, so a change there shifts all three.
 * Nothing here keeps state between calls; each answer depends only on the arguments.
 */
#include "framework/webview/origin.hpp"

#include "platform/ascii.hpp"
#include "platform/url.hpp"

#include <array>
#include <openssl/crypto.h>

namespace ombrix::framework {

namespace {

std::string_view scheme_of(std::string_view uri)
{
    auto const colon = uri.find(':');
    if (colon == std::string_view::npos)
        return {};
    return uri.substr(0, colon);
}

// Only text is folded, so the second argument must already be in lower case or nothing matches it.
bool equals_lower(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (platform::ascii_lower(text[i]) != lower[i])
            return false;
    }
    return true;
}

}

bool is_app_origin(std::string_view uri)
{
    // Compared byte for byte: an address with its scheme or host in capitals does not count as
    // ours.
    if (!uri.starts_with(app_origin))
        return false;
    auto const rest = uri.substr(app_origin.size());
    // "ombrix-app://localhost.other/" or "ombrix-app://localhost:1/" is someone else.
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::optional<std::string> asset_path_from_uri(std::string_view uri)
{
    if (!is_app_origin(uri))
        return std::nullopt;
    auto path = uri.substr(app_origin.size());
    // Cut before decoding, so that an escaped question mark stays in the name: /a%3Fb.js?v=2 gives
    // /a?b.js.
    path = path.substr(0, path.find_first_of("?#"));
    if (path.starts_with('/'))
        path.remove_prefix(1);
    auto decoded = "/" + *platform::percent_decode(path, platform::BadEscape::keep);
    // An escaped NUL would cut the path short wherever it is handed on.
    if (decoded.find('\0') != std::string::npos)
        return std::nullopt;
    return decoded;
}

std::string policy_with_script_hashes(std::string_view policy, std::span<std::string const> hashes)
{
    std::string added;
    for (auto const& hash : hashes)
        added += " " + hash;
    std::string result;
    bool found = false;
    std::size_t start = 0;
    while (start <= policy.size()) {
        auto end = policy.find(';', start);
        if (end == std::string_view::npos)
            end = policy.size();
        auto directive = policy.substr(start, end - start);
        while (!directive.empty() && directive.front() == ' ')
            directive.remove_prefix(1);
        while (!directive.empty() && directive.back() == ' ')
            directive.remove_suffix(1);
        if (!directive.empty()) {
            if (!result.empty())
                result += "; ";
            result += directive;
            auto const name = directive.substr(0, directive.find(' '));
            // Only the first script-src gets the hashes, since a browser ignores a directive that
            // is repeated within one policy.
            if (!found && equals_lower(name, "script-src")) {
                found = true;
                result += added;
            }
        }
        start = end + 1;
    }
    // A script-src takes the place of default-src for scripts, so 'self' is named here to keep the
    // origin's own script files loading.
    if (!found)
        result += (result.empty() ? "" : "; ") + std::string("script-src 'self'") + added;
    return result;
}

SchemeResponse serve_asset(FrontendAssets const& assets, std::string_view uri)
{
    auto const path = asset_path_from_uri(uri);
    if (!path)
        return { 404, "text/plain", {} };
    auto resolved = assets.resolve(*path);
    if (!resolved)
        return { 404, "text/plain", {} };
    return { 200, std::string(mime_type(resolved->path)), std::move(resolved->bytes) };
}

Result<void> check_sender(Sender const& sender, std::string_view expected_key)
{
    // An empty expected key refuses everyone; otherwise an empty key in the message would match
    // it. The sizes are compared first because CRYPTO_memcmp reads the same length from both, in a
    // time that does not tell where they differ.
    if (expected_key.empty() || sender.key.size() != expected_key.size()
        || CRYPTO_memcmp(sender.key.data(), expected_key.data(), expected_key.size()) != 0)
        return make_error(Code::denied, "refused a message without this window's key");
    if (!is_app_origin(sender.view_uri))
        return make_error(Code::denied, "refused a message from another origin");
    return {};
}

NavigationDecision navigation_decision(std::string_view uri, Initiator initiator)
{
    if (is_app_origin(uri))
        return NavigationDecision::Allow;
    auto const scheme = scheme_of(uri);
    // The blank document a fresh view or frame starts with carries nothing of anyone's.
    if (equals_lower(scheme, "about") && uri.size() >= 11 && equals_lower(uri.substr(0, 11), "about:blank"))
        return NavigationDecision::Allow;
    static constexpr std::array<std::string_view, 4> external { "http", "https", "mailto", "tel" };
    for (auto const candidate : external) {
        if (equals_lower(scheme, candidate))
            return initiator == Initiator::LinkClick ? NavigationDecision::OpenExternally : NavigationDecision::Refuse;
    }
    // Any other scheme, such as file or data, or none at all, is refused even on a click.
    return NavigationDecision::Refuse;
}

}
