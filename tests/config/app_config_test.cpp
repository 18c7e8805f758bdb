/*
 * Pins the configuration the application starts with: its window, its security settings, its
 * plugin settings and the context built for the framework. Most expectations are literals, so a
 * deliberate change of version, window size or key length has to be made here too. The update
 * endpoint depends on OMBRIX_BASE_API_URL, which app_config() takes into account at each call, so
 * the plugin test sets and clears that variable around its calls.
 */
#include "config/app_config.hpp"
#include "config/page_policy.hpp"
#include "framework/updater/minisign.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <gtest/gtest.h>

ombrix::framework::AssetTable ombrix_test_assets_table();

namespace {

using namespace ombrix;

TEST(AppConfig, MainWindowSettings)
{
    auto const config = config::app_config();
    EXPECT_EQ(config.product_name, "OmbriX");
    EXPECT_EQ(config.version, "0.1.7");
    EXPECT_EQ(config.identifier, "com.ombrix");
    ASSERT_EQ(config.windows.size(), 1u);
    auto const& window = config.windows.front();
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.title, "OmbriX");
    EXPECT_EQ(window.url, "index.html");
    // The opening size equals the minimum size below, so the window can be enlarged but not made
    // smaller than it starts.
    EXPECT_EQ(window.width, 980);
    EXPECT_EQ(window.height, 600);
    EXPECT_EQ(window.min_width, 980);
    EXPECT_EQ(window.min_height, 600);
    EXPECT_FALSE(window.max_width || window.max_height);
    EXPECT_TRUE(window.devtools && window.create && window.resizable && window.visible && window.decorations);
    EXPECT_FALSE(window.center || window.fullscreen || window.maximized || window.incognito);
    EXPECT_FALSE(config.security.freeze_prototype || config.security.asset_protocol_enabled);
    // Compared with a freshly built policy and not with a literal, because the policy varies with
    // the API base in the environment.
    EXPECT_EQ(config.security.csp, config::content_security_policy(config::page_sources()));
    EXPECT_EQ(config.security.asset_protocol_scope, std::vector<std::string> { "$CACHE/**" });
}

TEST(AppConfig, SemanticVersionParse)
{
    using framework::SemanticVersion;
    struct Row {
        int line;
        std::string_view text;
        std::optional<SemanticVersion> version;
    };
    // A version needs exactly three numeric parts without leading zeros. Dots after the hyphen or
    // plus belong to the suffix: "10.20.30-rc.1+build.5" gives 10, 20, 30, "rc.1" and "build.5". A
    // hyphen with nothing after it is refused.
    Row const rows[] = {
        { __LINE__, "0.1.7", SemanticVersion { 0, 1, 7, "", "" } },
        { __LINE__, "10.20.30-rc.1+build.5", SemanticVersion { 10, 20, 30, "rc.1", "build.5" } },
        { __LINE__, "1.2", std::nullopt },
        { __LINE__, "1.2.3.4", std::nullopt },
        { __LINE__, "01.2.3", std::nullopt },
        { __LINE__, "1.2.x", std::nullopt },
        { __LINE__, "1.2.3-", std::nullopt },
        { __LINE__, "", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(SemanticVersion::parse(row.text), row.version);
    }
}

TEST(AppConfig, GeneratedContext)
{
    framework::FrontendAssets const handed_in(ombrix_test_assets_table());
    auto const context = config::generated_context(handed_in);
    EXPECT_EQ(context.package.name, "OmbriX");
    EXPECT_EQ(context.package.version, (framework::SemanticVersion { 0, 1, 7, "", "" }));
    EXPECT_EQ(context.package.description, "A audio video kits app");
    EXPECT_FALSE(context.app_icon);
    EXPECT_FALSE(context.plugin_global_scripts);
    ASSERT_TRUE(context.default_window_icon);
    auto const& icon = *context.default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 by 32 pixels at four bytes each make 4096. This is an assertion because the loop below
    // indexes up to that length.
    ASSERT_EQ(icon.pixels().size(), 4096u);
    // The emblem on a transparent ground: some pixels opaque, the corners clear.
    std::size_t opaque = 0;
    // Alpha is the fourth byte of each pixel, so starting at 3 in steps of four visits all 1024
    // alpha values.
    for (std::size_t i = 3; i < 4096; i += 4)
        opaque += icon.pixels()[i] == 255;
    EXPECT_GT(opaque, 100u);
    EXPECT_LT(icon.pixels()[3], 255);
    // The context serves from the provider it was handed.
    EXPECT_EQ(context.assets.get("/index.html"), handed_in.get("/index.html"));
}

}

TEST(AppConfig, PluginSettings)
{
    // The surrounding environment may already carry a base, which would add an endpoint.
    unsetenv("OMBRIX_BASE_API_URL");
    auto const without = ombrix::config::app_config().plugins;
    std::vector<std::string> names;
    for (auto const& [name, value] : without.items())
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string> { "deep-link", "updater" }));
    // A run without an API base has no update endpoint at all.
    EXPECT_EQ(without["updater"].dump(), fmt::format(R"({{"endpoints":[],"pubkey":"{}"}})", ombrix::config::update_public_key));
    EXPECT_EQ(ombrix::config::update_public_key.size(), 152u);
    // The setting is a base64 wrapping of the minisign key text, so it has to be decoded once
    // before the key parser can read it.
    auto const key_file = framework::decode_base64(ombrix::config::update_public_key);
    ASSERT_TRUE(key_file.has_value());
    EXPECT_TRUE(framework::parse_minisign_public_key(*key_file).has_value());

    setenv("OMBRIX_BASE_API_URL", "http://127.0.0.1:4100/", 1);
    // The base's trailing slash is dropped before the path is joined, so no double slash appears.
    EXPECT_EQ(ombrix::config::app_config().plugins["updater"]["endpoints"], nlohmann::json::array({ "http://127.0.0.1:4100/api/app/latest" }));
    unsetenv("OMBRIX_BASE_API_URL");
}
