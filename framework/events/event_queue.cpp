#include "framework/events/event_queue.hpp"

#include "framework/events/event_backlog.hpp"
#include "framework/log/log.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace ombrix::framework {

namespace {

std::size_t weight(QueuedEvent const& event)
{
    return event.name.size() + event.payload_json.size();
}

}

bool EventQueue::push(std::string name, std::string payload_json, std::shared_ptr<EventBacklog> backlog)
{
    std::lock_guard lock(m_mutex);
    // Counted under the queue's lock, so a take never credits what was not yet counted.
    if (backlog)
        backlog->queued(name.size() + payload_json.size());
    m_events.push_back({ std::move(name), std::move(payload_json), std::move(backlog) });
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
    // One credit per run of events from the same producer.
    for (std::size_t i = 0; i < batch.size();) {
        auto const& backlog = batch[i].backlog;
        std::size_t bytes = 0, events = 0;
        for (; i < batch.size() && batch[i].backlog == backlog; ++i) {
            bytes += weight(batch[i]);
            ++events;
        }
        if (backlog)
            backlog->taken(bytes, events);
    }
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

void ListenerRegistry::hold(std::string event, std::string payload_json)
{
    if (m_held.size() == max_held) {
        // The payload may carry a sign-in code: the log names the event only.
        log::warn("ombrix_lib", "[EVENTS] {} events held already; a later {} is dropped", max_held, event);
        return;
    }
    m_held.push_back({ std::move(event), std::move(payload_json) });
}

std::vector<std::string> ListenerRegistry::take_held(std::string_view event)
{
    std::vector<std::string> taken;
    std::erase_if(m_held, [&](QueuedEvent& held) {
        if (held.name != event)
            return false;
        taken.push_back(std::move(held.payload_json));
        return true;
    });
    return taken;
}

bool send_when_heard(ListenerRegistry& listeners, EventQueue& queue, std::string event, std::string payload_json)
{
    if (listeners.listeners_of(event).empty()) {
        listeners.hold(std::move(event), std::move(payload_json));
        return false;
    }
    return queue.push(std::move(event), std::move(payload_json));
}

std::string batch_text(std::span<QueuedEvent const> batch, ListenerRegistry const& listeners)
{
    // One line per event, [event, payload, handler, listener id, ...] as JSON, so that the page
    // parses an event just before its listeners run, never the whole batch at once. The payload
    // is already JSON text and is spliced in; a line break in it can only be white space between
    // its tokens, and becomes a space.
    std::string text;
    for (auto const& event : batch) {
        auto const targets = listeners.listeners_of(event.name);
        if (targets.empty())
            continue;
        if (!text.empty())
            text += '\n';
        text += '[';
        text += nlohmann::json(event.name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        text += ',';
        auto const payload_at = text.size();
        text += event.payload_json.empty() ? std::string_view("null") : std::string_view(event.payload_json);
        std::replace_if(text.begin() + std::ptrdiff_t(payload_at), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        for (auto const& listener : targets) {
            text += ',';
            text += std::to_string(listener.handler);
            text += ',';
            text += std::to_string(listener.id);
        }
        text += ']';
    }
    return text;
}

}
