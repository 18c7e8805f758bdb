#include "framework/plugins/event_plugin.hpp"

#include "framework/ipc/args.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace ombrix::framework {

namespace {

// The event name, or the answer that refuses the call.
std::optional<std::string> event_name(Invoke& invoke, std::string_view command)
{
    ArgReader const reader(invoke.args, command);
    auto event = reader.string("event");
    if (event && event->empty())
        event = std::unexpected(reader.invalid("event", "invalid value: string \"\", expected a non-empty string"));
    if (!event) {
        invoke.reply.reject(event.error().message);
        return std::nullopt;
    }
    return std::move(*event);
}

std::optional<std::uint32_t> id_arg(Invoke& invoke, std::string_view key, std::string_view command)
{
    auto id = ArgReader(invoke.args, command).required<std::uint32_t>(key);
    if (!id) {
        invoke.reply.reject(id.error().message);
        return std::nullopt;
    }
    return *id;
}

// {kind, label}; a bare text is a label of any kind.
struct EventTarget {
    std::string kind;
    std::optional<std::string> label;

    static constexpr std::string_view record_name = "EventTarget";
    static constexpr auto fields()
    {
        return std::tuple { json::field("kind", &EventTarget::kind), json::field("label", &EventTarget::label) };
    }
};

// Whether an event for target reaches a page of one of labels, or the refusal's text.
Result<bool> reaches_page(ArgReader const& reader, std::vector<std::string> const& labels)
{
    auto const raw = TRY(reader.required<nlohmann::json>("target"));
    EventTarget target;
    if (raw.is_string()) {
        target = { .kind = "AnyLabel", .label = raw.get<std::string>() };
    } else {
        target = TRY(reader.required<EventTarget>("target"));
    }
    if (target.kind == "Any")
        return true;
    // The application's own listeners are native; no page hears them.
    if (target.kind == "App")
        return false;
    if (target.kind != "AnyLabel" && target.kind != "Window" && target.kind != "Webview" && target.kind != "WebviewWindow")
        return std::unexpected(reader.invalid("target", fmt::format("unknown variant `{}`, expected one of `Any`, `AnyLabel`, `App`, "
                                                                    "`Window`, `Webview`, `WebviewWindow`", target.kind)));
    if (!target.label)
        return std::unexpected(reader.invalid("target", "missing field `label`"));
    return std::ranges::find(labels, *target.label) != labels.end();
}

}

EventPlugin::EventPlugin(ListenerRegistry& listeners, std::vector<std::string> labels)
    : m_listeners(listeners)
    , m_labels(std::move(labels))
{
}

Result<void> EventPlugin::initialize(PluginContext& context)
{
    context.register_ui_command("listen", [this](Invoke& invoke) {
        auto const event = event_name(invoke, "listen");
        if (!event)
            return;
        auto const handler = id_arg(invoke, "handler", "listen");
        if (!handler)
            return;
        invoke.reply.resolve(m_listeners.listen(*event, *handler));
    });
    context.register_ui_command("unlisten", [this](Invoke& invoke) {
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
    context.register_command("emit_to", [app = context.app(), labels = m_labels](Invoke& invoke) {
        auto const reaches = reaches_page(ArgReader(invoke.args, "emit_to"), labels);
        if (!reaches)
            return invoke.reply.reject(reaches.error().message);
        auto const event = event_name(invoke, "emit_to");
        if (!event)
            return;
        auto const payload = invoke.args.find("payload");
        if (*reaches)
            app.emit(*event, payload == invoke.args.end() ? nlohmann::json() : *payload);
        invoke.reply.resolve(nullptr);
    });
    return {};
}

}
