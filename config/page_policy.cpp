#include "config/page_policy.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

#ifndef OMBRIX_BASE_API_URL
#define OMBRIX_BASE_API_URL ""
#endif
#ifndef OMBRIX_GA_MEASUREMENT_ID
#define OMBRIX_GA_MEASUREMENT_ID ""
#endif

namespace ombrix::config {

namespace {

// "https://api.example.com:8443/v1/" -> "https://api.example.com:8443"; empty for anything
// that is not a plain http(s) address, so that no setting can add a directive of its own.
std::string origin_of(std::string_view url)
{
    std::string_view scheme;
    if (url.starts_with("https://"))
        scheme = "https://";
    else if (url.starts_with("http://"))
        scheme = "http://";
    else
        return {};
    auto const rest = url.substr(scheme.size());
    auto const authority = rest.substr(0, rest.find_first_of("/?#"));
    bool const plain = !authority.empty() && std::ranges::all_of(authority, [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    });
    return plain ? std::string(scheme) + std::string(authority) : std::string();
}

}

std::string content_security_policy(PageSources const& sources)
{
    std::string script = "'self'";
    std::string image = "'self' data: blob:";
    std::string connect = "'self'";
    if (auto const api = origin_of(sources.api_base); !api.empty())
        connect += " " + api;
    if (sources.analytics) {
        script += " https://www.googletagmanager.com";
        image += " https://*.google-analytics.com https://*.googletagmanager.com";
        connect += " https://*.google-analytics.com https://*.analytics.google.com https://*.googletagmanager.com";
    }
    // Styles: the page's own sheet, the loader's <style> in index.html and the style
    // elements its components insert at run time.
    return fmt::format("default-src 'self'; script-src {}; style-src 'self' 'unsafe-inline'; img-src {}; font-src 'self' data:; "
                       "connect-src {}; object-src 'none'; base-uri 'self'; form-action 'self'",
        script, image, connect);
}

PageSources built_page_sources()
{
    return { .api_base = OMBRIX_BASE_API_URL, .analytics = !std::string_view(OMBRIX_GA_MEASUREMENT_ID).empty() };
}

}
