/*
 * Holds the build-time settings as plain records, gathered in an AppContext that AppBuilder::build
 * takes by value. The defaults sit in the member initialisers, so a configuration names only what
 * differs from them. Two types carry behaviour: SemanticVersion parses and compares itself, and
 * Image hides whether its pixels are borrowed or owned.
 */
#pragma once
// The shape of everything fixed at build time: configuration, package details, icons,
// access authority and the embedded front end. config/ fills it in; the framework reads it.

#include "framework/acl/authority.hpp"
#include "framework/assets/frontend_assets.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ombrix::framework {

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class ScrollBarStyle { Default, FluentOverlay };

// One window of the configuration, with the framework's defaults. Keys the program never
// sets are kept so that the record reads like the configuration it stands for.
struct WindowConfig {
    // AppHandle and App pick a window by its label, so a second window needs a label other than
    // this default.
    std::string label = "main";
    bool create = true;
    std::string url = "index.html";
    // In these records an empty optional means that nothing was configured, which stays distinct
    // from a configured zero, false or empty string.
    std::optional<std::string> user_agent;
    bool drag_drop_enabled = true;
    bool center = false;
    // Each coordinate is optional by itself, so a record can hold x without y.
    std::optional<double> x;
    std::optional<double> y;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    // Has three states: unset, on and off. Test has_value() before reading it as a plain bool,
    // since an optional holding false still converts to true.
    std::optional<bool> prevent_overflow;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    std::string title;
    bool fullscreen = false;
    bool focus = true;
    bool focusable = true;
    bool transparent = false;
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool always_on_bottom = false;
    bool always_on_top = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    std::optional<std::string> window_classname;
    std::optional<std::string> theme;
    TitleBarStyle title_bar_style = TitleBarStyle::Visible;
    // One optional around the pair, so both coordinates are given or neither is.
    std::optional<std::pair<double, double>> traffic_light_position;
    bool hidden_title = false;
    bool accept_first_mouse = false;
    std::optional<std::string> tabbing_identifier;
    std::optional<std::string> additional_browser_args;
    bool shadow = true;
    // Kept as raw JSON, so its shape is not checked when the record is filled in.
    std::optional<nlohmann::json> window_effects;
    bool incognito = false;
    std::optional<std::string> parent;
    std::optional<std::string> proxy_url;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool use_https_scheme = false;
    bool devtools = false;
    std::optional<std::string> background_color;
    std::optional<std::string> background_throttling;
    bool javascript_disabled = false;
    bool allow_link_preview = true;
    bool disable_input_accessory_view = false;
    std::optional<std::string> data_directory;
    std::optional<std::string> data_store_identifier;
    ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
};

enum class Pattern { Brownfield, Isolation };

// By default no policy is set, the asset protocol is off and its scope is empty.
struct SecuritySettings {
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    bool freeze_prototype = false;
    std::vector<std::string> asset_protocol_scope;
    bool asset_protocol_enabled = false;
    Pattern pattern = Pattern::Brownfield;
};

struct BuildSettings {
    std::optional<std::string> dev_url;
    std::optional<std::string> frontend_dist;
};

struct BundleSettings {
    std::vector<std::string> icons;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    // Starts empty: a WindowConfig with its defaults is not added by itself.
    std::vector<WindowConfig> windows;
    SecuritySettings security;
    bool macos_private_api = false;
    bool with_global_script_api = false;
    bool gtk_application_id = false;
    BuildSettings build;
    BundleSettings bundle;
    // An empty object rather than the null a json value starts as, so that a const lookup by key,
    // such as contains or value, meets an object even when no plugin is configured.
    nlohmann::json plugins = nlohmann::json::object();
};

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // Stored without the leading "-", and empty when there is none: "1.2.3-rc.1+b5" gives "rc.1"
    // here and "b5" in build.
    std::string pre_release;
    std::string build;

    // Three dot-separated unsigned numbers, then optionally "-pre" and "+build".
    static std::optional<SemanticVersion> parse(std::string_view text);
    // Compares all five fields, build included, so 1.0.0+a and 1.0.0+b are unequal although they
    // rank the same in semantic versioning precedence.
    bool operator==(SemanticVersion const&) const = default;
};

struct PackageDetails {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

// RGBA, 8 bits per channel, rows top to bottom; borrowed from constant data or owned.
struct Image {
    // Only borrowed: the data behind it must outlive this Image and its copies. At four bytes a
    // pixel, a 2 by 3 image needs 24 bytes.
    std::span<std::uint8_t const> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Takes precedence over rgba as soon as it is not empty.
    std::vector<std::uint8_t> owned;

    // Builds the span anew on each call, so a copied or moved Image points at its own vector and
    // not at the source's. The result is valid only while this Image lives and owned is left
    // unchanged.
    std::span<std::uint8_t const> pixels() const { return owned.empty() ? rgba : std::span<std::uint8_t const>(owned); }
};

struct AppContext {
    AppConfig config;
    PackageDetails package;
    std::optional<std::vector<std::uint8_t>> app_icon;
    std::optional<Image> default_window_icon;
    AclAuthority authority;
    FrontendAssets assets;
    // An empty optional and an empty list are different values here.
    std::optional<std::vector<std::string>> plugin_global_scripts;
};

}
