#pragma once
// Files dragged over the web view, reported as events: enter {paths, unreadable, position},
// over {position}, drop {paths, unreadable, position}, leave. Positions are in physical pixels.

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

namespace ombrix::framework {

inline constexpr std::string_view drag_enter_event = "drag-drop://enter";
inline constexpr std::string_view drag_over_event = "drag-drop://over";
inline constexpr std::string_view drag_drop_event = "drag-drop://drop";
inline constexpr std::string_view drag_leave_event = "drag-drop://leave";

using DragDropEmit = std::function<void(std::string_view event, nlohmann::json payload)>;

// Hooks the drag signals of a WebKitWebView (a GtkWidget); the hooks live as long as the
// widget. A drop of files is taken from the web view, so it never navigates to the file.
void attach_drag_drop(void* web_view, DragDropEmit emit);

// Names of local files from the shell, as a drop or the file chooser gives them.
struct DroppedFiles {
    std::vector<std::string> paths;
    // Files whose names are no UTF-8: as text they would reach the page with U+FFFD in place of
    // their bytes, naming no file there is. Each is given as far as it can be shown.
    std::vector<std::string> unreadable;
};

// Every road by which the shell hands the page file names reads them here.
DroppedFiles files_from_names(std::vector<std::string> const& names);
// "file:///a%20b/c.mp4" -> "/a b/c.mp4"; other URIs are skipped.
DroppedFiles files_from_uris(std::vector<std::string> const& uris);

}
