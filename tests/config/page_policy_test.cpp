#include "config/page_policy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ombrix::config::content_security_policy;
using testing::HasSubstr;
using testing::Not;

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
    EXPECT_THAT(directive(policy, "script-src"), Not(HasSubstr("unsafe-inline")));
    EXPECT_THAT(policy, Not(HasSubstr("google")));
}

TEST(PagePolicy, AnalyticsAndTheApiBase)
{
    auto const policy = content_security_policy({ .api_base = "https://api.example.com:8443/v1/", .analytics = true });
    EXPECT_EQ(directive(policy, "script-src"), "script-src 'self' https://www.googletagmanager.com");
    EXPECT_EQ(directive(policy, "connect-src"),
        "connect-src 'self' https://api.example.com:8443 https://*.google-analytics.com https://*.analytics.google.com "
        "https://*.googletagmanager.com");
    EXPECT_THAT(directive(policy, "img-src"), HasSubstr("https://*.google-analytics.com"));
}

TEST(PagePolicy, AnApiBaseThatIsNoPlainAddressAddsNothing)
{
    for (std::string_view const base : { "https://a.example; script-src *", "ftp://a.example", "https://", "https://a b/", "'self'" }) {
        SCOPED_TRACE(base);
        EXPECT_EQ(directive(content_security_policy({ .api_base = base }), "connect-src"), "connect-src 'self'");
        EXPECT_EQ(directive(content_security_policy({ .api_base = base }), "script-src"), "script-src 'self'");
    }
}

}
