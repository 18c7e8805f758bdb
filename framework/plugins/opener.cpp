/*
 * Hands links and files over to the desktop. URLs pass the scope and go to xdg-open; paths to
 * reveal are all checked, then sent to the file manager over D-Bus, with opening their folders as
 * the fallback. The script at the end feeds link clicks in the page to the open_url command.
 */
#include "framework/plugins/opener.hpp"

#include "framework/log/log.hpp"
#include "framework/plugins/launch.hpp"

#include <filesystem>
#include <gio/gio.h>
#include <memory>
#include <set>

namespace ombrix::framework {

namespace fs = std::filesystem;

Result<void> open_url(std::string_view url, UrlScope const& scope)
{
    TRY_VOID(scope.admit(url));
    return launch_detached("xdg-open", { std::string(url) });
}

namespace {

// Makes a GLib free function part of the pointer type, so these owners release on every return
// path.
template<typename T, auto Free>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using ErrorPtr = std::unique_ptr<GError, Deleter<GError, g_error_free>>;
using CharPtr = std::unique_ptr<char, Deleter<char, g_free>>;

// Blocks the calling thread until the file manager answers or the ten-second limit passes.
Result<void> show_items_over_dbus(std::vector<fs::path> const& paths)
{
    // A connection of its own, closed after the call: reveals are rare, and the bus the
    // environment names at the time is the one asked.
    GError* raw = nullptr;
    CharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!address)
        return make_error(Code::unavailable, std::string("session bus: ") + (error ? error->message : "unavailable"));
    // GLib requires the error pointer to be null on entry, so it's cleared before each call.
    // Ownership passes to error afterwards.
    raw = nullptr;
    auto* bus = g_dbus_connection_new_for_address_sync(address.get(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION), nullptr,
        nullptr, &raw);
    error.reset(raw);
    if (!bus)
        return make_error(Code::unavailable, std::string("session bus: ") + (error ? error->message : "unavailable"));
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (auto const& path : paths) {
        // Needs an absolute path, which reveal_items has already made sure of.
        CharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
        if (!uri) {
            // An unfinished builder holds memory until cleared; on the normal path g_variant_new
            // consumes it.
            g_variant_builder_clear(&uris);
            g_object_unref(bus);
            return make_error(Code::invalid_argument, "not a file name: " + path.string());
        }
        g_variant_builder_add(&uris, "s", uri.get());
    }
    raw = nullptr;
    // A file manager may be started by the bus first, so allow it some time.
    auto* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000,
        nullptr, &raw);
    error.reset(raw);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply)
        return make_error(Code::unavailable, std::string("ShowItems: ") + (error ? error->message : "failed"));
    g_variant_unref(reply);
    return {};
}

}

// Every path is checked before anything is shown, so one bad path fails the request with no window
// opened.
Result<void> reveal_items(std::vector<std::string> const& paths)
{
    if (paths.empty())
        return make_error(Code::invalid_argument, "no path to reveal");
    std::vector<fs::path> items;
    for (auto const& text : paths) {
        fs::path path(text);
        if (!path.is_absolute())
            return make_error(Code::invalid_argument, "path must be absolute: " + text);
        // Works on the text alone: "/a/b/../c" becomes "/a/c" without looking at the disk.
        path = path.lexically_normal();
        std::error_code error;
        // Looks at the link itself, so a link whose target is gone can still be revealed.
        if (!fs::exists(fs::symlink_status(path, error)))
            return make_error(Code::not_found, "path does not exist: " + text);
        items.push_back(path);
    }
    auto shown = show_items_over_dbus(items);
    if (shown)
        return {};
    log::debug("opener", "{}; opening the folders instead", shown.error().message);
    std::set<fs::path> folders;
    for (auto const& item : items) {
        // The root has no parent to open, so it stands for itself.
        auto folder = item.has_relative_path() ? item.parent_path() : item;
        // Each folder opens once: "/a/x" and "/a/y" lead to a single "/a". The first launch that
        // fails ends the loop, and folders opened before it stay open.
        if (folders.insert(folder).second)
            TRY_VOID(launch_detached("xdg-open", { folder.string() }));
    }
    return {};
}

std::string_view link_click_script()
{
    // Listens on window in the bubbling phase, so page handlers run first and a click they
    // cancelled is left alone. composedPath also finds links inside open shadow trees. Only clicks
    // meant for a new window (_blank, Ctrl or Shift) are taken over; a plain click navigates as
    // usual. Other schemes are left to the web view, and open_url still applies its scope to what
    // is sent.
    return R"JS((function () {
  function schemeAllowed(href) {
    try {
      var protocol = new URL(href, window.location.href).protocol;
      return protocol === "http:" || protocol === "https:" || protocol === "mailto:" || protocol === "tel:";
    } catch (e) {
      return false;
    }
  }
  if (!window.__OMBRIX_IPC__) return;
  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
    var path = typeof event.composedPath === "function" ? event.composedPath() : [event.target];
    var link = null;
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node && node.tagName && (node.tagName === "A" || node.tagName === "AREA")) { link = node; break; }
    }
    if (!link || !link.href) return;
    if (!(link.target === "_blank" || event.ctrlKey || event.shiftKey)) return;
    if (!schemeAllowed(link.href)) return;
    event.preventDefault();
    window.__OMBRIX_IPC__.invoke("plugin:opener|open_url", { url: link.href }).catch(function (error) {
      console.error(error);
    });
  });
})();
)JS";
}

}
