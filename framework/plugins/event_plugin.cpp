#include "framework/plugins/event_plugin.hpp"

#include <fmt/format.h>

namespace ombrix::framework {

namespace {

std::string bad_arg(std::string_view key, std::string_view command, std::string_view inner)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

// The event name, or the answer that refuses the call.
std::optional<std::string> event_name(Invoke& invoke, std::string_view command)
{
    auto const found = invoke.args.find("event");
    if (found == invoke.args.end()) {
        invoke.reply.reject(bad_arg("event", command, fmt::format("command {} missing required key event", command)));
        return std::nullopt;
    }
    if (!found->is_string() || found->get_ref<std::string const&>().empty()) {
        invoke.reply.reject(bad_arg("event", command, "expected a non-empty string"));
        return std::nullopt;
    }
    return found->get<std::string>();
}

std::optional<std::uint32_t> id_arg(Invoke& invoke, std::string_view key, std::string_view command)
{
    auto const found = invoke.args.find(key);
    if (found == invoke.args.end()) {
        invoke.reply.reject(bad_arg(key, command, fmt::format("command {} missing required key {}", command, key)));
        return std::nullopt;
    }
    if (!found->is_number_unsigned() || found->get<std::uint64_t>() > UINT32_MAX) {
        invoke.reply.reject(bad_arg(key, command, "expected an unsigned 32-bit integer"));
        return std::nullopt;
    }
    return found->get<std::uint32_t>();
}

}

EventPlugin::EventPlugin(ListenerRegistry& listeners)
    : m_listeners(listeners)
{
}

Result<void> EventPlugin::initialize(PluginContext& context)
{
    context.register_command("listen", [this](Invoke& invoke) {
        auto const event = event_name(invoke, "listen");
        if (!event)
            return;
        auto const handler = id_arg(invoke, "handler", "listen");
        if (!handler)
            return;
        invoke.reply.resolve(m_listeners.listen(*event, *handler));
    });
    context.register_command("unlisten", [this](Invoke& invoke) {
        auto const event = event_name(invoke, "unlisten");
        if (!event)
            return;
        auto const id = id_arg(invoke, "eventId", "unlisten");
        if (!id)
            return;
        m_listeners.unlisten(*event, *id);
        invoke.reply.resolve(nullptr);
    });
    context.register_command("emit", [app = context.app()](Invoke& invoke) {
        auto const event = event_name(invoke, "emit");
        if (!event)
            return;
        auto const payload = invoke.args.find("payload");
        app.emit(*event, payload == invoke.args.end() ? nlohmann::json() : *payload);
        invoke.reply.resolve(nullptr);
    });
    return {};
}

}
