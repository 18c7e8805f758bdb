#pragma once
// The framework's own event plugin: the page's listen, unlisten and emit.

#include "framework/events/event_queue.hpp"
#include "framework/plugins/plugin.hpp"

namespace ombrix::framework {

class EventPlugin final : public Plugin {
public:
    // The registry is the application's; commands run on the UI thread, as the registry needs.
    explicit EventPlugin(ListenerRegistry& listeners);

    std::string_view name() const override { return "event"; }
    Result<void> initialize(PluginContext& context) override;

private:
    ListenerRegistry& m_listeners;
};

}
