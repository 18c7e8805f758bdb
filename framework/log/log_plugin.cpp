#include "framework/log/log_plugin.hpp"

#include "framework/log/log.hpp"
#include "framework/log/log_command.hpp"

namespace ombrix::log {

Result<void> LogPlugin::initialize(framework::PluginContext& context)
{
    TRY_VOID(init_app_log());
    // The write and its flush happen on the runtime, never on the UI thread.
    context.add_commands({ framework::blocking_command("log", &log_command, framework::arguments<nlohmann::json>(&framework::whole_arguments)) });
    return {};
}

}
