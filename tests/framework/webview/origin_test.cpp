#include "framework/webview/origin.hpp"

#include <gtest/gtest.h>

ombrix::framework::AssetTable ombrix_test_assets_table();

namespace {

using namespace ombrix::framework;

TEST(Origin, AssetPathFromUri)
{
    struct Row {
        int line;
        std::string_view uri;
        std::optional<std::string> path;
    };
    Row const rows[] = {
        { __LINE__, "ombrix-app://localhost/index.html", "/index.html" },
        { __LINE__, "ombrix-app://localhost/", "/" },
        { __LINE__, "ombrix-app://localhost", "/" },
        { __LINE__, "ombrix-app://localhost/assets/app-B.js?v=3#top", "/assets/app-B.js" },
        { __LINE__, "ombrix-app://localhost/a#b?c", "/a" },
        { __LINE__, "ombrix-app://localhost/locales/zh/%E4%B8%AD.json", "/locales/zh/\xE4\xB8\xAD.json" },
        { __LINE__, "ombrix-app://localhost/a%2Fb", "/a/b" },
        { __LINE__, "ombrix-app://localhost/bad%zz%4", "/bad%zz%4" },
        { __LINE__, "ombrix-app://localhost/nul%00", std::nullopt },
        { __LINE__, "ombrix-app://localhost.evil/index.html", std::nullopt },
        { __LINE__, "ombrix-app://localhost:8080/index.html", std::nullopt },
        { __LINE__, "ombrix-app://other/index.html", std::nullopt },
        { __LINE__, "https://localhost/index.html", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(asset_path_from_uri(row.uri), row.path);
    }
}

TEST(Origin, SchemeServesResolvedAssetsWithTheirType)
{
    FrontendAssets const assets(ombrix_test_assets_table());
    struct Row {
        int line;
        std::string_view uri;
        int status;
        std::string_view mime;
    };
    Row const rows[] = {
        { __LINE__, "ombrix-app://localhost/assets/app-B.js?x=1", 200, "text/javascript" },
        { __LINE__, "ombrix-app://localhost/assets/index.css", 200, "text/css" },
        { __LINE__, "ombrix-app://localhost/about", 200, "text/html" },
        // A path that names no file is served the page itself.
        { __LINE__, "ombrix-app://localhost/settings/profile", 200, "text/html" },
        { __LINE__, "ombrix-app://elsewhere/index.html", 404, "text/plain" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const response = serve_asset(assets, row.uri);
        EXPECT_EQ(response.status, row.status);
        EXPECT_EQ(response.mime, row.mime);
        EXPECT_EQ(response.body.empty(), row.status != 200);
    }
    auto const page = serve_asset(assets, "ombrix-app://localhost/settings/profile");
    EXPECT_EQ(page.body, assets.get("/index.html"));
}

TEST(Origin, SenderCheck)
{
    std::string const key(64, 'a');
    struct Row {
        int line;
        std::string_view view_uri;
        std::string key;
        bool allowed;
    };
    Row const rows[] = {
        { __LINE__, "ombrix-app://localhost/index.html", key, true },
        { __LINE__, "ombrix-app://localhost/index.html#/tasks", key, true },
        { __LINE__, "ombrix-app://localhost/index.html", std::string(64, 'b'), false },
        { __LINE__, "ombrix-app://localhost/index.html", key.substr(1), false },
        { __LINE__, "ombrix-app://localhost/index.html", "", false },
        { __LINE__, "https://example.com/", key, false },
        { __LINE__, "ombrix-app://localhost.example.com/", key, false },
        { __LINE__, "", key, false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const result = check_sender({ .view_uri = row.view_uri, .key = row.key }, key);
        EXPECT_EQ(result.has_value(), row.allowed);
        if (!result) {
            EXPECT_EQ(result.error().code, ombrix::Code::denied);
        }
    }
    // A process without a key lets nobody in.
    EXPECT_FALSE(check_sender({ .view_uri = "ombrix-app://localhost/", .key = "" }, ""));
}

TEST(Origin, NavigationDecision)
{
    using enum NavigationDecision;
    struct Row {
        int line;
        std::string_view uri;
        NavigationDecision on_click;
        NavigationDecision otherwise;
    };
    // Only a user's click on a link hands an address to the system; a script, a frame or a
    // redirect that goes elsewhere is refused.
    Row const rows[] = {
        { __LINE__, "ombrix-app://localhost/index.html#/favorites", Allow, Allow },
        { __LINE__, "about:blank", Allow, Allow },
        { __LINE__, "https://example.com/docs", OpenExternally, Refuse },
        { __LINE__, "HTTP://example.com/", OpenExternally, Refuse },
        { __LINE__, "mailto:someone@example.com", OpenExternally, Refuse },
        { __LINE__, "tel:+100", OpenExternally, Refuse },
        { __LINE__, "file:///etc/passwd", Refuse, Refuse },
        { __LINE__, "javascript:alert(1)", Refuse, Refuse },
        { __LINE__, "ombrix://auth/callback?code=1", Refuse, Refuse },
        { __LINE__, "ombrix-app://localhost.evil/", Refuse, Refuse },
        { __LINE__, "about:srcdoc", Refuse, Refuse },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(navigation_decision(row.uri, Initiator::LinkClick), row.on_click);
        EXPECT_EQ(navigation_decision(row.uri, Initiator::Other), row.otherwise);
    }
}

TEST(Origin, PolicyWithScriptHashes)
{
    std::vector<std::string> const hashes { "'sha256-a='", "'sha256-b='" };
    struct Row {
        int line;
        std::string_view policy;
        std::string_view expected;
    };
    Row const rows[] = {
        { __LINE__, "default-src 'self'; script-src 'self'; object-src 'none'",
            "default-src 'self'; script-src 'self' 'sha256-a=' 'sha256-b='; object-src 'none'" },
        { __LINE__, "default-src 'self'", "default-src 'self'; script-src 'self' 'sha256-a=' 'sha256-b='" },
        { __LINE__, " SCRIPT-SRC 'self' https://x.example ;; img-src 'self' ",
            "SCRIPT-SRC 'self' https://x.example 'sha256-a=' 'sha256-b='; img-src 'self'" },
        // A directive that only begins like script-src is another one.
        { __LINE__, "script-src-elem 'none'", "script-src-elem 'none'; script-src 'self' 'sha256-a=' 'sha256-b='" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(policy_with_script_hashes(row.policy, hashes), row.expected);
    }
}

}
