/*
 * Builds the map from manifest name to the permissions, sets and default group that a capability
 * can refer to. Small helpers turn command names into permissions; core_module() and
 * plain_plugin() cover the regular manifests, while fs_manifest() and opener_manifest() add
 * permissions that carry path or URL scopes. acl_manifests() calls them and files each result
 * under its name. Groups and sets refer to their members by identifier string, and nothing here
 * checks that such a member exists, so a renamed permission has to be renamed in the groups too.
 */
#include "config/acl/manifests.hpp"

#include <array>
#include <string_view>

namespace ombrix::config {

using framework::AclManifest;
using framework::AclPermission;
using framework::AclPermissionSet;
using framework::AclValue;
using Names = std::initializer_list<std::string_view>;

namespace {

// std::string has no implicit conversion from std::string_view, so the vector's iterator-pair
// constructor does the explicit one and the result owns its text.
std::vector<std::string> strings(Names names) { return { names.begin(), names.end() }; }

// Members are stored as given and in order; they may name permissions, sets or, for "core", groups
// of other manifests. The middle field is left empty.
AclPermissionSet group(std::string identifier, std::vector<std::string> members)
{
    return { std::move(identifier), "", std::move(members) };
}

// Files a permission under its own identifier. The result of emplace is not looked at, so an
// identifier used twice in one manifest would go unreported.
void add(AclManifest& manifest, AclPermission permission)
{
    // A copy, because the permission still needs its identifier when it is moved into the map.
    auto key = permission.identifier;
    manifest.permissions.emplace(std::move(key), std::move(permission));
}

// "allow-C" allowing C and "deny-C" denying C, for each command.
void add_pairs(AclManifest& manifest, Names commands)
{
    for (auto command : commands) {
        // The identifier and the command are spelled differently: the groups below expect
        // "allow-open-url" for the command "open_url", while the command itself keeps its
        // underscores and has no "plugin:" prefix.
        add(manifest, { .identifier = framework::allow_identifier(command), .allow_commands = { std::string(command) } });
        add(manifest, { .identifier = framework::deny_identifier(command), .deny_commands = { std::string(command) } });
    }
}

// Uses the same identifier function as add_pairs(), so a group built from command names matches
// the permissions made from them.
std::vector<std::string> allow_all(Names commands)
{
    std::vector<std::string> out;
    for (auto command : commands)
        out.push_back(framework::allow_identifier(command));
    return out;
}

// A core module: one pair per command, and a default group of "allow-" permissions.
AclManifest core_module(Names commands, Names defaults)
{
    AclManifest manifest;
    add_pairs(manifest, commands);
    // The defaults are bare command names here and get their "allow-" from allow_all(). They
    // should be a subset of the commands, or the group would name a permission that add_pairs()
    // did not create.
    manifest.default_group = group("default", allow_all(defaults));
    return manifest;
}

// A plugin made of pairs only, with its default group as given.
AclManifest plain_plugin(Names commands, Names defaults)
{
    AclManifest manifest;
    add_pairs(manifest, commands);
    // Unlike in core_module(), the defaults are complete identifiers, "allow-log" rather than
    // "log", and are copied unchanged.
    manifest.default_group = group("default", strings(defaults));
    return manifest;
}

// Takes the patterns by value so that each string can be moved into its entry. Variables such as
// $HOME stay as text; they are not resolved at this point.
std::vector<AclValue> paths(std::vector<std::string> patterns)
{
    std::vector<AclValue> out;
    for (auto& pattern : patterns)
        out.push_back(AclValue::entry("path", std::move(pattern)));
    return out;
}

// The first name goes into identifiers, the second into path patterns. A row yields three scope
// permissions and six sets in fs_manifest(), so the 24 rows make 72 permissions and 144 sets.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> fs_folders { {
    { "appcache", "$APPCACHE" },
    { "appconfig", "$APPCONFIG" },
    { "appdata", "$APPDATA" },
    { "applocaldata", "$APPLOCALDATA" },
    { "applog", "$APPLOG" },
    { "audio", "$AUDIO" },
    { "cache", "$CACHE" },
    { "config", "$CONFIG" },
    { "data", "$DATA" },
    { "desktop", "$DESKTOP" },
    { "document", "$DOCUMENT" },
    { "download", "$DOWNLOAD" },
    { "exe", "$EXE" },
    { "font", "$FONT" },
    { "home", "$HOME" },
    { "localdata", "$LOCALDATA" },
    { "log", "$LOG" },
    { "picture", "$PICTURE" },
    { "public", "$PUBLIC" },
    { "resource", "$RESOURCE" },
    { "runtime", "$RUNTIME" },
    { "temp", "$TEMP" },
    { "template", "$TEMPLATE" },
    { "video", "$VIDEO" },
} };

// The folders that the "app" scopes cover together. They also have rows of their own in
// fs_folders, so one of them can be granted without the other four.
constexpr std::array<std::string_view, 5> app_folders { "$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG" };

// Such a permission carries paths and no command, so by itself it lets nothing be called. The sets
// made by add_sets() join it to a permission that lists commands.
void add_scope(AclManifest& manifest, std::string identifier, std::vector<std::string> patterns)
{
    add(manifest, { .identifier = std::move(identifier), .allow_scopes = paths(std::move(patterns)) });
}

// Goes from single commands to bundles of commands, then to folder scopes, and last to the sets
// that pair a bundle with a scope. Because the links are plain strings, a set may be added before
// or after its members, but the spelling of both must agree.
AclManifest fs_manifest()
{
    AclManifest manifest;
    add_pairs(manifest, { "copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read",
                            "read_dir", "read_file", "read_text_file", "read_text_file_lines_next", "remove", "rename", "seek",
                            "size", "stat", "truncate", "unwatch", "watch", "write", "write_text_file" });
    // Two pairs whose allow side reaches further than their one command.
    add(manifest, { .identifier = "allow-read-text-file-lines", .allow_commands = strings({ "read_text_file_lines", "read_text_file_lines_next" }) });
    // The deny side names one command only. read_text_file_lines_next has a pair of its own from
    // add_pairs(), so denying it takes that pair's "deny-" permission.
    add(manifest, { .identifier = "deny-read-text-file-lines", .deny_commands = { "read_text_file_lines" } });
    // Allows open and write as well as write_file, whereas the deny permission below covers
    // write_file alone and leaves the other two to their own pairs.
    add(manifest, { .identifier = "allow-write-file", .allow_commands = strings({ "write_file", "open", "write" }) });
    add(manifest, { .identifier = "deny-write-file", .deny_commands = { "write_file" } });

    // Adds a bundle under a free-form identifier; unlike add_pairs() it makes no deny counterpart.
    auto commands = [&](std::string identifier, Names names) {
        add(manifest, { .identifier = std::move(identifier), .allow_commands = strings(names) });
    };
    // Includes watch and unwatch but not size, which among these bundles is in "read-meta" alone.
    commands("read-all", { "read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
                             "seek", "stat", "lstat", "fstat", "exists", "watch", "unwatch" });
    // The same commands as "read-all" without read_dir, watch and unwatch.
    commands("read-files", { "read_file", "read", "open", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "seek",
                               "stat", "lstat", "fstat", "exists" });
    commands("read-dirs", { "read_dir", "stat", "lstat", "fstat", "exists" });
    // "read-dirs" plus size. The "meta" sets below use this bundle, so they allow listing a folder
    // but not reading a file's contents.
    commands("read-meta", { "read_dir", "stat", "lstat", "fstat", "exists", "size" });
    commands("write-all", { "mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file", "write_text_file" });
    // "write-all" without mkdir. Neither bundle has open, which comes from "read-all",
    // "read-files", "allow-write-file" or its own pair.
    commands("write-files", { "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file", "write_text_file" });
    // The last entry of each names a scope permission, not a command; it is granted as a
    // key all the same.
    commands("create-app-specific-dirs", { "mkdir", "scope-app-index" });
    // Part of the default group, so it accounts for one of the entries that main_grant() counts
    // for read_dir, read_file, exists and the text-reading commands.
    commands("read-app-specific-dirs-recursive", { "read_dir", "read_file", "read_text_file", "read_text_file_lines",
                                                     "read_text_file_lines_next", "exists", "scope-app-recursive" });
    // These have an identifier and nothing else. "deny-default" below refers to the last two, so
    // they must exist for that set to have its members.
    for (auto identifier : { "scope", "deny-webview-data-linux", "deny-webview-data-windows" })
        add(manifest, { .identifier = identifier });

    // Makes six sets for one folder name. For "home", the kind "meta-recursive" gives
    // "allow-home-meta-recursive" with the members "read-meta" and "scope-home-recursive".
    auto add_sets = [&](std::string const& base) {
        struct Kind {
            std::string_view kind, commands, scope_suffix;
        };
        // The suffix selects the reach of the scope: "-index" is the folder alone, an empty suffix
        // adds its direct content, "-recursive" everything below. Thus "meta" is narrower than
        // "read" in paths as well as in commands.
        static constexpr std::array<Kind, 6> kinds { {
            { "meta", "read-meta", "-index" },
            { "meta-recursive", "read-meta", "-recursive" },
            { "read", "read-all", "" },
            { "read-recursive", "read-all", "-recursive" },
            { "write", "write-all", "" },
            { "write-recursive", "write-all", "-recursive" },
        } };
        for (auto const& kind : kinds) {
            auto identifier = "allow-" + base + "-" + std::string(kind.kind);
            manifest.sets.emplace(identifier,
                group(identifier, { std::string(kind.commands), "scope-" + base + std::string(kind.scope_suffix) }));
        }
    };
    for (auto [base, variable] : fs_folders) {
        std::string b(base), v(variable);
        add_scope(manifest, "scope-" + b, { v, v + "/*" });
        add_scope(manifest, "scope-" + b + "-index", { v });
        add_scope(manifest, "scope-" + b + "-recursive", { v, v + "/**" });
        add_sets(b);
    }
    // Collected over all five folders before being added, as each "app" scope is a single
    // permission: 10 patterns, 5 for the index and 10 for the recursive one.
    std::vector<std::string> app, app_index, app_recursive;
    for (auto folder : app_folders) {
        std::string f(folder);
        app.insert(app.end(), { f, f + "/*" });
        app_index.push_back(f);
        app_recursive.insert(app_recursive.end(), { f, f + "/**" });
    }
    add_scope(manifest, "scope-app", std::move(app));
    add_scope(manifest, "scope-app-index", std::move(app_index));
    add_scope(manifest, "scope-app-recursive", std::move(app_recursive));
    // Works because the three scopes above follow the naming of the folder scopes: "scope-app",
    // "scope-app-index" and "scope-app-recursive".
    add_sets("app");
    manifest.sets.emplace("deny-default", group("deny-default", { "deny-webview-data-linux", "deny-webview-data-windows" }));

    // Mixes two permissions with a set, "deny-default", so whoever expands a group has to look a
    // member up in both maps.
    manifest.default_group = group("default", { "create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default" });
    return manifest;
}

AclManifest opener_manifest()
{
    AclManifest manifest;
    add_pairs(manifest, { "open_path", "open_url", "reveal_item_in_dir" });
    std::vector<AclValue> urls;
    for (auto url : { "mailto:*", "tel:*", "http://*", "https://*" })
        urls.push_back(AclValue::entry("url", url));
    // Carries URLs and no command. Through the default group it supplies the four "opener" values
    // that main_global_scopes() lists.
    add(manifest, { .identifier = "allow-default-urls", .allow_scopes = std::move(urls) });
    // open_path has its pair above but is left out here, which is why main_grant() has no key for
    // it.
    manifest.default_group = group("default", { "allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls" });
    return manifest;
}

}

// Builds the whole map anew on each call. The map keys are the part of a reference before its last
// colon: "core:event:default" is the default group of "core:event", and "fs:allow-stat" a
// permission of "fs".
framework::AclManifestMap acl_manifests()
{
    framework::AclManifestMap map;
    AclManifest core;
    // "core" has no permissions of its own; its group points at the default groups of the nine
    // modules below. A capability that names both "core:default" and "core:event:default"
    // therefore reaches the event commands twice, the count of 2 in main_grant().
    core.default_group = group("default", strings({ "core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                                             "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                                             "core:tray:default" }));
    map.emplace("core", std::move(core));
    // Seven of the fourteen commands are in the default group; others, such as app_hide and
    // set_app_theme, have to be granted by name.
    map.emplace("core:app",
        core_module({ "app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "framework_version",
                        "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
                        "set_dock_visibility", "version" },
            { "version", "name", "framework_version", "identifier", "bundle_type", "register_listener", "remove_listener" }));
    map.emplace("core:event", core_module({ "emit", "emit_to", "listen", "unlisten" }, { "listen", "unlisten", "emit", "emit_to" }));
    map.emplace("core:image", core_module({ "from_bytes", "from_path", "new", "rgba", "size" }, { "new", "from_bytes", "from_path", "rgba", "size" }));
    map.emplace("core:menu",
        core_module({ "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend", "remove",
                        "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
                        "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text" },
            { "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default", "set_as_app_menu",
                "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
                "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon" }));
    map.emplace("core:path",
        core_module({ "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory" },
            { "resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute" }));
    map.emplace("core:resources", core_module({ "close" }, { "close" }));
    map.emplace("core:tray",
        core_module({ "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu", "set_show_menu_on_left_click",
                        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible" },
            { "new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible", "set_temp_dir_path",
                "set_icon_as_template", "set_show_menu_on_left_click" }));
    // Four of eighteen commands are defaults. Creating, closing, moving or resizing a webview
    // needs a permission of its own.
    map.emplace("core:webview",
        core_module({ "clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews", "internal_toggle_devtools",
                        "print", "reparent", "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
                        "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
                        "webview_position", "webview_show", "webview_size" },
            { "get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools" }));
    // The defaults are 26 commands, nearly all of them queries; internal_toggle_maximize is the
    // one that changes the window. Adding a default here means adding it to the "window" row of
    // main_grant() as well.
    map.emplace("core:window",
        core_module({ "available_monitors", "center", "close", "create", "current_monitor", "cursor_position", "destroy", "get_all_windows",
                        "hide", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                        "is_minimized", "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point", "outer_position",
                        "outer_size", "primary_monitor", "request_user_attention", "scale_factor", "set_always_on_bottom",
                        "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label", "set_closable",
                        "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible",
                        "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
                        "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
                        "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen",
                        "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
                        "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "theme", "title",
                        "toggle_maximize", "unmaximize", "unminimize" },
            { "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size", "is_fullscreen",
                "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable", "is_maximizable", "is_minimizable",
                "is_closable", "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor", "monitor_from_point",
                "available_monitors", "cursor_position", "theme", "is_always_on_top", "internal_toggle_maximize" }));

    // Only get_current is a default, so registering or unregistering a scheme from the page needs
    // an explicit permission.
    map.emplace("deep-link", plain_plugin({ "get_current", "is_registered", "register", "unregister" }, { "allow-get-current" }));
    map.emplace("dialog",
        plain_plugin({ "ask", "confirm", "message", "open", "save" }, { "allow-ask", "allow-confirm", "allow-message", "allow-save", "allow-open" }));
    map.emplace("fs", fs_manifest());
    map.emplace("log", plain_plugin({ "log" }, { "allow-log" }));
    map.emplace("opener", opener_manifest());
    // The default group would allow exit too. main_capability() names "process:allow-restart"
    // instead, so restart is the one command granted.
    map.emplace("process", plain_plugin({ "exit", "restart" }, { "allow-exit", "allow-restart" }));
    map.emplace("updater",
        plain_plugin({ "check", "download", "download_and_install", "install" },
            { "allow-check", "allow-download", "allow-install", "allow-download-and-install" }));
    return map;
}

}
