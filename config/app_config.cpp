/*
 * Assembles the constants, the access authority and the run's API address into the context the
 * framework starts from. generated_context() is the entry: it takes the configuration from
 * app_config() and the package data from package_details(), then adds the icon, the authority and
 * the caller's assets. The API base is read from the environment along the way, so a change to
 * that variable has to come before the call.
 */
#include "config/app_config.hpp"

#include "config/acl/grant.hpp"
#include "config/api_base.hpp"
#include "config/page_policy.hpp"

#include <stdexcept>

namespace ombrix::config {

// 32 * 32 pixels of 4 bytes are 4096. Without extern, a const at namespace scope would have
// internal linkage.
extern std::uint8_t const default_window_icon_rgba[4096];

namespace {

framework::WindowConfig main_window()
{
    framework::WindowConfig window;
    window.label = "main";
    window.url = "index.html";
    window.title = std::string(product_name);
    // The starting size equals the minimum, so the window can grow but not shrink.
    window.width = 980;
    window.height = 600;
    window.min_width = 980;
    window.min_height = 600;
    window.devtools = true;
    return window;
}

}

nlohmann::json update_endpoints()
{
    auto const base = api_base();
    if (base.empty())
        return nlohmann::json::array();
    return nlohmann::json::array({ base + "/api/app/latest" });
}

framework::AppConfig app_config()
{
    framework::AppConfig config;
    config.product_name = std::string(product_name);
    config.version = std::string(version);
    config.identifier = std::string(identifier);
    config.windows.push_back(main_window());
    config.security.asset_protocol_scope = { "$CACHE/**" };
    // The policy and the update endpoint below each call api_base(), so both follow the same
    // rules.
    config.security.csp = content_security_policy(page_sources());
    config.build.dev_url = "http://localhost:1420/";
    config.build.frontend_dist = "../dist";
    config.bundle.icons = { "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico" };
    // The deep-link plugin's URL scheme; the updater's release endpoint (none for a build
    // without an API base) and the key every update package must be signed with.
    config.plugins["deep-link"] = { { "desktop", { { "schemes", nlohmann::json::array({ "ombrix" }) } } } };
    config.plugins["updater"] = { { "endpoints", update_endpoints() }, { "pubkey", std::string(update_public_key) } };
    return config;
}

framework::PackageDetails package_details()
{
    auto parsed = framework::SemanticVersion::parse(version);
    // The version is a compile-time constant, so a failure here is a programming error and stops
    // the context from being built.
    if (!parsed)
        throw std::logic_error("the package version does not parse");
    return {
        .name = std::string(product_name),
        .version = std::move(*parsed),
        .authors = "you",
        .description = "A audio video kits app",
        .crate_name = "ombrix",
    };
}

framework::Image default_window_icon()
{
    // The pixels are borrowed from the static array, hence the empty owned buffer.
    return { .rgba = std::span(default_window_icon_rgba), .width = 32, .height = 32, .owned = {} };
}

framework::AppContext generated_context(framework::FrontendAssets assets)
{
    auto config = app_config();
    auto package = package_details();
    return framework::AppContext {
        .config = std::move(config),
        .package = std::move(package),
        .app_icon = std::nullopt,
        .default_window_icon = default_window_icon(),
        .authority = acl_authority(),
        .assets = std::move(assets),
        .plugin_global_scripts = std::nullopt,
    };
}

}
