/*
 * Writes the content security policy from a list of sources. page_sources() gathers them from the
 * environment and the build, and content_security_policy() turns them into text without reading
 * either, so equal sources give equal policies.
 */
#include "config/page_policy.hpp"

#include "config/api_base.hpp"

#include <fmt/format.h>

#ifndef OMBRIX_GA_MEASUREMENT_ID
#define OMBRIX_GA_MEASUREMENT_ID ""
#endif

namespace ombrix::config {

std::string content_security_policy(PageSources const& sources)
{
    std::string script = "'self'";
    std::string image = "'self' data: blob:";
    std::string connect = "'self'";
    // Only the origin is added, without the base's path. An unusable base adds nothing, which
    // leaves connections to the page's own origin.
    if (auto const api = api_origin(sources.api_base); !api.empty())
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

PageSources page_sources()
{
    // An empty measurement id switches off the analytics hosts in all three directives.
    return { .api_base = api_base(), .analytics = !std::string_view(OMBRIX_GA_MEASUREMENT_ID).empty() };
}

}
