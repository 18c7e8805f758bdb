/*
 * Serves the page's event commands. listen and unlisten change the shared listener registry and
 * are registered as UI commands, while emit and emit_to only pass the event to the application
 * handle. An emit_to target is first read and checked, then compared with the window labels to
 * decide whether a page should get the event.
 */
#include "framework/plugins/event_plugin.hpp"

#include "framework/json/record.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace ombrix::framework {

namespace {

// Used for the event argument of all four commands, so none of them ever sees an empty name.
Result<std::string> read_event_name(nlohmann::json const& value)
{
    auto event = TRY(json::read<std::string>(value));
    if (event.empty())
        return make_error(Code::invalid_argument, "invalid value: string \"\", expected a non-empty string");
    return event;
}

// {kind, label}; a bare text is a label of any kind.
struct EventTarget {
    // One of the six names read_event_target accepts.
    std::string kind;
    // Needed by the window kinds only; Any and App are accepted without it.
    std::optional<std::string> label;

    static constexpr std::string_view record_name = "EventTarget";
    static constexpr auto fields()
    {
        return std::tuple { json::field("kind", &EventTarget::kind), json::field("label", &EventTarget::label) };
    }
};

// The four kinds are treated alike because a window and its web view share one label.
bool names_a_window(std::string_view kind)
{
    return kind == "AnyLabel" || kind == "Window" || kind == "Webview" || kind == "WebviewWindow";
}

// Makes sure that any target other than Any or App carries a label. The text "main" becomes
// {AnyLabel, "main"}, and {kind: "Window"} alone is refused.
Result<EventTarget> read_event_target(nlohmann::json const& value)
{
    if (value.is_string())
        return EventTarget { .kind = "AnyLabel", .label = value.get<std::string>() };
    auto target = TRY(json::read<EventTarget>(value));
    if (target.kind == "Any" || target.kind == "App")
        return target;
    if (!names_a_window(target.kind))
        return make_error(Code::invalid_argument, fmt::format("unknown variant `{}`, expected one of `Any`, `AnyLabel`, `App`, "
                                                              "`Window`, `Webview`, `WebviewWindow`", target.kind));
    if (!target.label)
        return make_error(Code::invalid_argument, "missing field `label`");
    return target;
}

// Whether an event for target reaches a page of one of labels.
bool reaches_page(EventTarget const& target, std::vector<std::string> const& labels)
{
    if (target.kind == "Any")
        return true;
    // The application's own listeners are native; no page hears them.
    if (target.kind == "App")
        return false;
    // The dereference relies on read_event_target having refused window kinds without a label.
    return std::ranges::find(labels, *target.label) != labels.end();
}

constexpr auto event_param = required<std::string>("event", &read_event_name);
constexpr auto payload_param = optional<nlohmann::json>("payload");

}

EventPlugin::EventPlugin(ListenerRegistry& listeners, std::vector<std::string> labels)
    : m_listeners(listeners)
    , m_labels(std::move(labels))
{
}

Result<void> EventPlugin::initialize(PluginContext& context)
{
    // These handlers capture this, so the plugin, and the registry it refers to, must outlive the
    // commands.
    context.add_ui_commands({
        blocking_command(
            "listen",
            [this, app = context.app()](std::string const& event, std::uint32_t handler) -> Result<std::uint32_t> {
                // The listener is registered before the held events are taken and emitted; the
                // other way round they would go out with this listener not yet in place.
                auto const id = m_listeners.listen(event, handler);
                for (auto& payload : m_listeners.take_held(event))
                    app.emit_json_text(event, std::move(payload));
                return id;
            },
            event_param, required<std::uint32_t>("handler")),
        blocking_command(
            "unlisten",
            [this](std::string const& event, std::uint32_t id) -> Result<void> {
                m_listeners.unlisten(event, id);
                return {};
            },
            event_param, required<std::uint32_t>("eventId")),
    });
    context.add_commands({
        blocking_command(
            "emit",
            [app = context.app()](std::string const& event, std::optional<nlohmann::json> payload) -> Result<void> {
                // A missing payload is sent as null.
                app.emit(event, std::move(payload).value_or(nullptr));
                return {};
            },
            event_param, payload_param),
        blocking_command(
            "emit_to",
            [app = context.app(), labels = m_labels](EventTarget const& target, std::string const& event, std::optional<nlohmann::json> payload) -> Result<void> {
                // A target that no page matches is not an error: the event is dropped and the
                // command still succeeds. A match is emitted just as emit does, without passing
                // the label on.
                if (reaches_page(target, labels))
                    app.emit(event, std::move(payload).value_or(nullptr));
                return {};
            },
            required<EventTarget>("target", &read_event_target), event_param, payload_param),
    });
    return {};
}

}
