/*
 * Spells out, already expanded, what the "main" window may do, and packs it with the manifests
 * into the authority that decides on commands. main_capability() lists the permission references,
 * while main_grant() and main_global_scopes() hold their expansion as literal tables; nothing here
 * computes one from the other. The three must therefore change together: a reference added to the
 * first alone has no effect on acl_authority(), which reads the two tables and acl_manifests().
 */
#include "config/acl/grant.hpp"

#include "config/acl/manifests.hpp"

#include <array>
#include <string_view>

namespace ombrix::config {

using framework::AclGrantEntry;
using framework::AclScope;
using framework::AclValue;

// The span points into a static array, so it stays valid after the call. "core:app:default" is not
// listed, although "core:default" brings it in; hence one entry per "app" command in main_grant().
std::span<std::string const> main_capability()
{
    static std::array<std::string const, 26> const references {
        "core:default",
        "core:event:default",
        "core:image:default",
        "core:menu:default",
        "core:path:default",
        "core:resources:default",
        "core:tray:default",
        "core:webview:default",
        "core:window:default",
        "deep-link:default",
        "dialog:default",
        "log:default",
        "opener:default",
        "updater:default",
        "process:allow-restart",
        "fs:default",
        "fs:allow-read-dir",
        "fs:allow-read-file",
        "fs:allow-stat",
        "fs:allow-remove",
        "fs:allow-home-read",
        "fs:allow-home-meta",
        "fs:allow-home-read-recursive",
        "fs:allow-home-write-recursive",
        "fs:allow-home-meta-recursive",
        "fs:allow-download-write-recursive",
    };
    return references;
}

namespace {

// Commands of one module that share an entry count, which is why "fs" takes several rows. Views
// and lists own nothing, so a row must not outlive the braced table it is written in.
struct GrantRow {
    std::string_view module;
    std::initializer_list<std::string_view> commands;
    size_t entries;
};

}

// An entry count is the number of ways the references reach a command. For read_dir of "fs" it is
// six: fs:default, fs:allow-read-dir, and the home read, meta, read-recursive and meta-recursive
// sets.
framework::AclCommandMap main_grant()
{
    // Core default groups other than app's are reached twice (once through "core").
    std::initializer_list<GrantRow> const rows {
        { "app", { "bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener", "version" }, 1 },
        { "deep-link", { "get_current" }, 1 },
        { "dialog", { "ask", "confirm", "message", "open", "save" }, 1 },
        { "event", { "emit", "emit_to", "listen", "unlisten" }, 2 },
        { "fs", { "read_dir" }, 6 },
        { "fs", { "exists", "stat" }, 5 },
        { "fs", { "fstat", "lstat", "read_file" }, 4 },
        { "fs", { "mkdir", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "remove" }, 3 },
        { "fs", { "scope-app-index", "scope-app-recursive" }, 1 },
        { "fs", { "copy_file", "create", "ftruncate", "open", "read", "rename", "seek", "size", "truncate", "unwatch", "watch", "write",
                    "write_file", "write_text_file" },
            2 },
        { "image", { "from_bytes", "from_path", "new", "rgba", "size" }, 2 },
        { "log", { "log" }, 1 },
        { "menu", { "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend", "remove",
                      "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
                      "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text" },
            2 },
        { "opener", { "open_url", "reveal_item_in_dir" }, 1 },
        { "path", { "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory" }, 2 },
        { "process", { "restart" }, 1 },
        { "resources", { "close" }, 2 },
        { "tray", { "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu", "set_show_menu_on_left_click",
                      "set_temp_dir_path", "set_title", "set_tooltip", "set_visible" },
            2 },
        { "updater", { "check", "download", "download_and_install", "install" }, 1 },
        { "webview", { "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size" }, 2 },
        { "window", { "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position", "inner_size",
                        "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
                        "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor", "theme",
                        "title" },
            2 },
    };
    // Copied for every row. It has no scope id, so command_scopes() yields nothing for it.
    AclGrantEntry const entry { framework::ExecutionContext::local, {}, { "main" }, {}, std::nullopt };
    framework::AclCommandMap grant;
    for (auto const& row : rows) {
        for (auto command : row.commands) {
            // The key must have the form command_key_of() produces, such as "plugin:fs|read_dir".
            // Core modules stand here without the "core:" of their manifest names.
            auto key = "plugin:" + std::string(row.module) + "|" + std::string(command);
            grant.emplace(std::move(key), std::vector<AclGrantEntry>(row.entries, entry));
        }
    }
    return grant;
}

std::map<std::string, AclScope> main_global_scopes()
{
    std::vector<AclValue> paths;
    for (auto pattern : { "$HOME", "$HOME/*", "$HOME", "$HOME", "$HOME/**", "$HOME", "$HOME/**", "$HOME", "$HOME/**", "$DOWNLOAD", "$DOWNLOAD/**" })
        paths.push_back(AclValue::entry("path", pattern));
    std::vector<AclValue> urls;
    for (auto pattern : { "mailto:*", "tel:*", "http://*", "https://*" })
        urls.push_back(AclValue::entry("url", pattern));
    std::map<std::string, AclScope> scopes;
    scopes.emplace("fs", AclScope { std::move(paths), {} });
    scopes.emplace("opener", AclScope { std::move(urls), {} });
    return scopes;
}

framework::AclAuthority acl_authority()
{
    // With no denied keys, a plugin command is refused when its key is not granted or no entry
    // matches the caller. As app_has_manifest is false, a command without the "plugin:" prefix
    // passes resolve_access() with an empty list.
    return framework::AclAuthority({
        .manifests = acl_manifests(),
        .allowed = main_grant(),
        .denied = {},
        .command_scopes = {},
        .global_scopes = main_global_scopes(),
        .app_has_manifest = false,
    });
}

}
