#pragma once
// The framework's own event plugin: the page's listen, unlisten, emit and emit_to.

#include "framework/events/event_queue.hpp"
#include "framework/plugins/plugin.hpp"

#include <string>
#include <vector>

namespace ombrix::framework {

class EventPlugin final : public Plugin {
public:
    // The registry is the application's; listen and unlisten run on the UI thread, as the
    // registry needs.
    // labels: the windows whose pages receive events (each window has one web view of the
    // same label).
    EventPlugin(ListenerRegistry& listeners, std::vector<std::string> labels);

    std::string_view name() const override { return "event"; }
    Result<void> initialize(PluginContext& context) override;

private:
    ListenerRegistry& m_listeners;
    std::vector<std::string> m_labels;
};

}
