/*
 * Checks the page's content security policy and the API base that feeds into it. The policy tests
 * mostly pass page sources in by hand and look at single directives. The last test follows the
 * whole path, from the environment variable through api_base() and page_sources() to the policy
 * and the script that hands the base to the page.
 */
#include "config/page_policy.hpp"

#include "config/api_base.hpp"

#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ombrix::config::content_security_policy;
using testing::HasSubstr;
using testing::Not;

// Returns one directive without its semicolon, or an empty string when the name is absent. The
// added space keeps "script-src" from matching a longer name such as "script-src-elem". For the
// last directive find() gives npos, and substr() then simply runs to the end of the policy.
std::string directive(std::string const& policy, std::string const& name)
{
    auto const start = policy.find(name + " ");
    if (start == std::string::npos)
        return {};
    return policy.substr(start, policy.find(';', start) - start);
}

TEST(PagePolicy, OwnOriginOnlyWithoutAnalytics)
{
    auto const policy = content_security_policy({});
    EXPECT_EQ(directive(policy, "script-src"), "script-src 'self'");
    EXPECT_EQ(directive(policy, "connect-src"), "connect-src 'self'");
    EXPECT_EQ(directive(policy, "object-src"), "object-src 'none'");
    EXPECT_EQ(directive(policy, "default-src"), "default-src 'self'");
    EXPECT_THAT(policy, Not(HasSubstr("unsafe-eval")));
    // Looks at scripts only, so inline allowances in other directives do not fail the test.
    EXPECT_THAT(directive(policy, "script-src"), Not(HasSubstr("unsafe-inline")));
    EXPECT_THAT(policy, Not(HasSubstr("google")));
}

TEST(PagePolicy, AnalyticsAndTheApiBase)
{
    auto const policy = content_security_policy({ .api_base = "https://api.example.com:8443/v1/", .analytics = true });
    EXPECT_EQ(directive(policy, "script-src"), "script-src 'self' https://www.googletagmanager.com");
    // The API base is cut down to its origin: the port 8443 stays and the path /v1/ goes. It joins
    // connect-src but not script-src.
    EXPECT_EQ(directive(policy, "connect-src"),
        "connect-src 'self' https://api.example.com:8443 https://*.google-analytics.com https://*.analytics.google.com "
        "https://*.googletagmanager.com");
    EXPECT_THAT(directive(policy, "img-src"), HasSubstr("https://*.google-analytics.com"));
}

TEST(PagePolicy, AnApiBaseThatIsNoPlainAddressAddsNothing)
{
    // A semicolon would end the directive and a space would add another source, so such a base is
    // dropped whole, not trimmed. Plain http is refused here because the host is not loopback.
    for (std::string_view const base :
        { "https://a.example; script-src *", "ftp://a.example", "https://", "https://a b/", "'self'", "http://a.example" }) {
        SCOPED_TRACE(base);
        EXPECT_EQ(directive(content_security_policy({ .api_base = std::string(base) }), "connect-src"), "connect-src 'self'");
        EXPECT_EQ(directive(content_security_policy({ .api_base = std::string(base) }), "script-src"), "script-src 'self'");
    }
}

TEST(ApiBase, ChecksTheBaseAndPrefersTheRunTimeValue)
{
    struct Row {
        int line;
        std::string_view url;
        std::string_view base;
    };
    // An empty result means refused. Any https host passes, but http passes only for a loopback
    // host, compared as a whole: "127.0.0.1.example.com" merely begins like one. One trailing
    // slash is removed, while the path and the scheme's spelling are kept.
    Row const rows[] = {
        { __LINE__, "https://api.example.com/v1/", "https://api.example.com/v1" },
        { __LINE__, "HTTPS://api.example.com", "HTTPS://api.example.com" },
        { __LINE__, "http://127.0.0.1:4123/", "http://127.0.0.1:4123" },
        { __LINE__, "http://localhost:8080/api", "http://localhost:8080/api" },
        { __LINE__, "http://[::1]:9/", "http://[::1]:9" },
        { __LINE__, "http://api.example.com", "" },
        { __LINE__, "http://127.0.0.1.example.com", "" },
        { __LINE__, "ftp://127.0.0.1", "" },
        { __LINE__, "api.example.com", "" },
        { __LINE__, "", "" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(ombrix::config::checked_api_base(row.url), row.base);
    }

    setenv("OMBRIX_BASE_API_URL", "http://127.0.0.1:4123/", 1);
    EXPECT_EQ(ombrix::config::api_base(), "http://127.0.0.1:4123");
    EXPECT_EQ(directive(content_security_policy(ombrix::config::page_sources()), "connect-src"), "connect-src 'self' http://127.0.0.1:4123");
    // The property is neither writable nor configurable, so later page scripts cannot replace the
    // base.
    EXPECT_EQ(ombrix::config::api_base_page_script(),
        R"(Object.defineProperty(window, "__OMBRIX_API_BASE__", { value: "http://127.0.0.1:4123", writable: false, configurable: false });)");
    // A refused run-time value ends as an empty base, not as an error.
    setenv("OMBRIX_BASE_API_URL", "http://api.example.com", 1);
    EXPECT_EQ(ombrix::config::api_base(), "");
    unsetenv("OMBRIX_BASE_API_URL");
}

}
