/*
 * Reports start-up trouble by two routes: a notice goes to the page as an event and start-up
 * continues, while a failure goes to standard error, the log and a dialog before the process ends.
 */
#include "framework/app/startup_failure.hpp"

#include "framework/log/log.hpp"
#include "framework/runtime/shutdown.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

namespace ombrix::framework {

void tell_page_at_start(AppHandle const& app, StartupNotice const& notice)
{
    nlohmann::json const payload { { "kind", notice.kind }, { "path", notice.path.string() }, { "detail", notice.detail } };
    // A path need not be valid UTF-8, and dump would throw on such bytes by default; replace
    // writes a substitution character for them instead.
    app.emit_when_heard(startup_notice_event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string startup_failure_title(std::string_view product, std::string_view message)
{
    return fmt::format("{} could not start: {}", product, message);
}

void end_startup(StartupFailure const& failure)
{
    auto const& message = failure.message;
    auto const& folder = failure.folder;
    // Written before GTK is touched, so the message is out even if no display opens.
    std::fprintf(stderr, "%s\n", message.c_str());
    log::error("ombrix_lib", "{}", message);
    // gtk_init_check is a no-op once GTK is up; before that it opens the display for this.
    if (gtk_init_check(nullptr, nullptr)) {
        // The text goes in through "%s" because GTK reads this argument as a printf format, and a
        // message or path may contain a percent sign.
        auto* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
            fmt::format("{} could not start", failure.product).c_str());
        auto const detail = folder ? fmt::format("{}\n\nFolder: {}", message, folder->string()) : message;
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), startup_failure_title(failure.product, message).c_str());
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        // Runs a nested main loop and returns only once the dialog is answered or closed.
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
    }
    end_process(failure.status);
}

}
