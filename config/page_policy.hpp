#pragma once
// The content security policy the page is served with.

#include <string>
#include <string_view>

namespace ombrix::config {

// What the page may reach besides its own origin: the API base (api_base()) and, when a measurement id is set (VITE_GA_MEASUREMENT_ID), the
// analytics service's hosts.
struct PageSources {
    std::string api_base;
    bool analytics = false;
};

// Scripts only from our own origin (the framework adds the hashes of the embedded scripts),
// no inline script, no eval, no plugins; connections only to our origin and the sources.
std::string content_security_policy(PageSources const& sources);

// The sources of this run: the API base of api_base() and this build's analytics.
PageSources page_sources();

}
