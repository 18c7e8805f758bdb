/*
 * Finds the server address for this run, checks it and offers it as a base, an origin or a page
 * script. api_base() picks the text, checked_api_base() trims it, and api_origin() makes the
 * decision for both: an empty string means the address is unusable.
 */
#include "config/api_base.hpp"

#include "platform/ascii.hpp"
#include "platform/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>

#ifndef OMBRIX_BASE_API_URL
#define OMBRIX_BASE_API_URL ""
#endif

namespace ombrix::config {

std::string api_origin(std::string_view url)
{
    // The request rule decides; what is left is to take the origin from the text as written.
    if (!platform::check_hop_url(url))
        return {};
    auto const scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return {};
    auto const rest = url.substr(scheme_end + 3);
    auto const authority = rest.substr(0, rest.find_first_of("/?#"));
    // Characters such as "@", ";" or a space reject the whole address, because the origin is
    // pasted into the page's policy.
    bool const plain = !authority.empty() && std::ranges::all_of(authority, [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    });
    if (!plain)
        return {};
    return platform::ascii_lower(url.substr(0, scheme_end)) + "://" + std::string(authority);
}

std::string checked_api_base(std::string_view url)
{
    if (api_origin(url).empty())
        return {};
    if (url.ends_with('/'))
        url.remove_suffix(1);
    return std::string(url);
}

std::string api_base()
{
    // A variable that is set but fails the check gives an empty base; there is no fallback to the
    // built-in value.
    if (char const* value = std::getenv("OMBRIX_BASE_API_URL"); value && *value)
        return checked_api_base(value);
    return checked_api_base(OMBRIX_BASE_API_URL);
}

std::string api_base_page_script()
{
    // Escapes non-ASCII characters and replaces malformed UTF-8, where the default handler would
    // throw.
    auto const value = nlohmann::json(api_base()).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    return "Object.defineProperty(window, \"__OMBRIX_API_BASE__\", { value: " + value
        + ", writable: false, configurable: false });";
}

}
