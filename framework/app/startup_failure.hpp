#pragma once
// What start-up has to tell a user who started from the desktop: a failure that ends it, in
// a window of its own besides standard error and the log, and what it mended on the way, on
// the page.

#include "framework/app/app_handle.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::framework {

// The page's event for what start-up mended: {"kind", "path", "detail"}, held until the
// page listens for it, so the first page says it once. Kinds: "log_file_unwritable" (path:
// the log folder, detail: why), "database_set_aside" (path: where the unreadable database
// was kept, detail: the file it was).
inline constexpr std::string_view startup_notice_event = "startup-notice";

struct StartupNotice {
    std::string_view kind;
    std::filesystem::path path;
    std::string detail;
};
void tell_page_at_start(AppHandle const& app, StartupNotice const& notice);

// The window's title: the product's name and the failure, so that a glance at a task bar
// (or a test reading window names) tells what went wrong.
std::string startup_failure_title(std::string_view product, std::string_view message);

// Writes the message to standard error and the log, shows it with the folder concerned in a
// message window and waits until the user closes it, then ends the process with status.
// Without a display, standard error and the log say it alone. Main thread only.
struct StartupFailure {
    std::string_view product;
    std::string message;
    std::optional<std::filesystem::path> folder;
    int status { 1 };
};
[[noreturn]] void end_startup(StartupFailure const& failure);

}
