#pragma once
// Opening addresses in the system's handler and showing files in the file manager.

#include "framework/acl/scope.hpp"
#include "platform/error.hpp"

#include <string>
#include <vector>

namespace ombrix::framework {

// xdg-open with the URL as its one argument, when the scope admits the URL.
Result<void> open_url(std::string_view url, UrlScope const& scope);

// Asks the file manager over D-Bus (org.freedesktop.FileManager1.ShowItems) to show the
// items selected in their folders; without one, xdg-open on each item's folder. Every
// path must be absolute and exist. Blocks for the D-Bus round trip.
Result<void> reveal_items(std::vector<std::string> const& paths);

// The script added to every page: a click on a link that would open a new window (target
// "_blank", or Ctrl / Shift held) with an http, https, mailto or tel address goes to
// plugin:opener|open_url instead.
std::string_view link_click_script();

}
