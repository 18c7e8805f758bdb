#pragma once
// Routes one call: "plugin:M|C" through the access check to the plugin's command, any other
// name to the application's command handler. Every call is answered exactly once.

#include "framework/ipc/invoke.hpp"
#include "framework/plugins/plugin.hpp"
#include "platform/error.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::framework {

struct PluginCommandName {
    std::string_view plugin;
    std::string_view command;
};

// "plugin:event|listen" -> {"event", "listen"}; nothing for any other form.
std::optional<PluginCommandName> parse_plugin_command(std::string_view name);

using AccessCheck = std::function<Result<void>(std::string_view command, std::string_view window_label)>;

class Dispatcher {
public:
    Dispatcher(AccessCheck access, CommandHandler handler);

    void add_plugin_command(std::string full_name, RunOn where, PluginCommand command);
    bool has_plugin_command(std::string_view full_name) const;

    void dispatch(Invoke& invoke, std::string_view window_label) const;

private:
    AccessCheck m_access;
    CommandHandler m_handler;
    struct Entry {
        RunOn where;
        PluginCommand command;
    };
    std::map<std::string, Entry, std::less<>> m_plugin_commands;
};

std::string not_found_text(std::string_view command);

}
