/*
 * Starts the application log and registers the page's log command. A log file that cannot be
 * opened does not fail the plugin: the cause is logged and passed to the page, and initialize goes
 * on to add the command.
 */
#include "framework/log/log_plugin.hpp"

#include "framework/log/log.hpp"
#include "framework/app/startup_failure.hpp"
#include "framework/log/log_command.hpp"

namespace ombrix::log {

Result<void> LogPlugin::initialize(framework::PluginContext& context)
{
    if (auto started = init_app_log(); !started) {
        // The folder lookup can fail too; the page is then given an empty path.
        auto const dir = app_log_dir();
        log::warn("ombrix_lib", "the log file cannot be written ({}); the log goes to standard output only", started.error().message);
        framework::tell_page_at_start(context.app(), { .kind = "log_file_unwritable", .path = dir ? *dir : std::filesystem::path(), .detail = started.error().message });
    }
    // The write and its flush happen on the runtime, never on the UI thread.
    context.add_commands({ framework::blocking_command("log", &log_command, framework::arguments<nlohmann::json>(&framework::whole_arguments)) });
    return {};
}

}
