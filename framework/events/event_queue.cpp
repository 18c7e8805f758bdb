#include "framework/events/event_queue.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace ombrix::framework {

bool EventQueue::push(std::string name, std::string payload_json)
{
    std::lock_guard lock(m_mutex);
    m_events.push_back({ std::move(name), std::move(payload_json) });
    return m_events.size() == 1;
}

std::vector<QueuedEvent> EventQueue::take(std::size_t cap)
{
    std::lock_guard lock(m_mutex);
    auto const count = std::min(cap, m_events.size());
    std::vector<QueuedEvent> batch;
    batch.reserve(count);
    std::move(m_events.begin(), m_events.begin() + std::ptrdiff_t(count), std::back_inserter(batch));
    m_events.erase(m_events.begin(), m_events.begin() + std::ptrdiff_t(count));
    return batch;
}

std::size_t EventQueue::size() const
{
    std::lock_guard lock(m_mutex);
    return m_events.size();
}

std::uint32_t ListenerRegistry::listen(std::string const& event, std::uint32_t handler)
{
    auto const id = ++m_next_id;
    m_listeners[event].push_back({ id, handler });
    return id;
}

void ListenerRegistry::unlisten(std::string const& event, std::uint32_t id)
{
    auto const found = m_listeners.find(event);
    if (found == m_listeners.end())
        return;
    std::erase_if(found->second, [id](Listener const& listener) { return listener.id == id; });
    if (found->second.empty())
        m_listeners.erase(found);
}

std::span<Listener const> ListenerRegistry::listeners_of(std::string const& event) const
{
    auto const found = m_listeners.find(event);
    if (found == m_listeners.end())
        return {};
    return found->second;
}

std::string batch_script(std::span<QueuedEvent const> batch, ListenerRegistry const& listeners)
{
    // [[handler, listener id, event, payload], ...]; the payload is already JSON text, so it
    // is spliced in rather than parsed and dumped again.
    std::string entries;
    for (auto const& event : batch) {
        auto const targets = listeners.listeners_of(event.name);
        if (targets.empty())
            continue;
        auto const name = nlohmann::json(event.name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        for (auto const& listener : targets) {
            if (!entries.empty())
                entries += ',';
            entries += '[';
            entries += std::to_string(listener.handler);
            entries += ',';
            entries += std::to_string(listener.id);
            entries += ',';
            entries += name;
            entries += ',';
            entries += event.payload_json.empty() ? "null" : event.payload_json;
            entries += ']';
        }
    }
    if (entries.empty())
        return {};
    return "window.__OMBRIX_IPC__&&window.__OMBRIX_IPC__.__deliver([" + entries + "]);";
}

}
