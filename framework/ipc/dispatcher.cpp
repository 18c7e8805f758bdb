/*
 * Splits calls by the prefix of their name. A plugin call must pass the access check, is looked up
 * by its full name and then runs either before dispatch returns or as a job posted to the runtime.
 * Any other name goes to the application's handler. The command map has no lock, so adding
 * commands must not overlap with dispatching.
 */
#include "framework/ipc/dispatcher.hpp"

#include "framework/ipc/command_row.hpp"
#include "framework/log/log.hpp"
#include "framework/runtime/runtime.hpp"

#include <fmt/format.h>

namespace ombrix::framework {

namespace {

constexpr std::string_view plugin_prefix = "plugin:";

}

std::optional<PluginCommandName> parse_plugin_command(std::string_view name)
{
    if (!name.starts_with(plugin_prefix))
        return std::nullopt;
    auto const rest = name.substr(plugin_prefix.size());
    auto const bar = rest.find('|');
    // Both parts must be non-empty: in "plugin:|x" the bar is at 0, and in "plugin:x|" nothing
    // follows it. A later bar stays part of the command.
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size())
        return std::nullopt;
    // Both views point into name and live no longer than its text.
    return PluginCommandName { rest.substr(0, bar), rest.substr(bar + 1) };
}

std::string not_found_text(std::string_view command)
{
    return fmt::format("Command {} not found", command);
}

Dispatcher::Dispatcher(AccessCheck access, CommandHandler handler)
    : m_access(std::move(access))
    , m_handler(std::move(handler))
{
}

void Dispatcher::add_plugin_command(std::string full_name, RunOn where, PluginCommand command)
{
    // Registering a name again replaces its earlier command.
    m_plugin_commands.insert_or_assign(std::move(full_name), Entry { where, std::move(command) });
}

bool Dispatcher::has_plugin_command(std::string_view full_name) const
{
    return m_plugin_commands.contains(full_name);
}

void Dispatcher::dispatch(Invoke& invoke, std::string_view window_label) const
{
    if (invoke.name.starts_with(plugin_prefix)) {
        // The access check answers before any plugin code runs.
        if (auto allowed = m_access ? m_access(invoke.name, window_label) : Result<void> {}; !allowed) {
            invoke.reply.reject(allowed.error().message);
            return;
        }
        auto const found = m_plugin_commands.find(invoke.name);
        if (found == m_plugin_commands.end()) {
            invoke.reply.reject(not_found_text(invoke.name));
            return;
        }
        if (found->second.where == RunOn::ui) {
            detail::run_guarded(invoke, [&] { found->second.command(invoke); });
            return;
        }
        // A copy of the command: the job may outlive the dispatcher.
        asio::post(Runtime::global().blocking(), [command = found->second.command, invoke = std::move(invoke)]() mutable {
            detail::run_guarded(invoke, [&] { command(invoke); });
        });
        // The job now owns the call; the caller's Reply was emptied by the move and rejects
        // nothing when destroyed.
        return;
    }
    bool handled = false;
    detail::run_guarded(invoke, [&] { handled = m_handler && m_handler(invoke); });
    if (!handled && !invoke.reply.answered())
        invoke.reply.reject(not_found_text(invoke.name));
}

}
