#include "framework/log/log_plugin.hpp"

#include "framework/log/log.hpp"
#include "framework/log/log_command.hpp"

namespace ombrix::log {

Result<void> LogPlugin::initialize(framework::PluginContext& context)
{
    TRY_VOID(init_app_log());
    context.register_command("log", [](framework::Invoke& invoke) {
        // The write and its flush happen on the runtime, never on the UI thread.
        auto answer = log_command(invoke.args);
        if (answer)
            invoke.reply.resolve(*answer);
        else
            invoke.reply.reject(std::move(answer).error().message);
    });
    return {};
}

}
