#pragma once
// Events on their way to the page: filled from any thread, drained by the UI thread one
// frame's batch at a time, in the order they were emitted.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::framework {

class EventBacklog;

struct QueuedEvent {
    std::string name;
    std::string payload_json;
    // The producer's count this event is part of until it is taken, if it keeps one.
    std::shared_ptr<EventBacklog> backlog {};
};

class EventQueue {
public:
    // Returns true when the queue was empty before, so the caller schedules a flush.
    bool push(std::string name, std::string payload_json, std::shared_ptr<EventBacklog> backlog = {});

    // Up to cap events, oldest first; they leave their producers' backlogs.
    std::vector<QueuedEvent> take(std::size_t cap);

    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::deque<QueuedEvent> m_events;
};

struct Listener {
    std::uint32_t id;
    std::uint32_t handler;
};

// The page's subscriptions: an event name to (listener id, page callback), and the events
// that wait for a first listener of their name. UI thread only.
class ListenerRegistry {
public:
    // Held events kept at most; past it a later one is dropped (and logged), never an
    // earlier one: the first may be the sign-in callback the page waits for.
    static constexpr std::size_t max_held = 64;

    std::uint32_t listen(std::string const& event, std::uint32_t handler);
    void unlisten(std::string const& event, std::uint32_t id);
    std::span<Listener const> listeners_of(std::string const& event) const;
    // A new document: its page has none of the old one's listeners; held events stay.
    void clear() { m_listeners.clear(); }

    void hold(std::string event, std::string payload_json);
    // The held payloads of event, oldest first; they leave the registry.
    std::vector<std::string> take_held(std::string_view event);

private:
    std::uint32_t m_next_id { 0 };
    std::map<std::string, std::vector<Listener>, std::less<>> m_listeners;
    std::deque<QueuedEvent> m_held;
};

// An event that must be heard: queued when the page listens for its name, else held until
// it does (the event plugin sends what is held then). True when it was queued into an empty
// queue, so a flush is due.
bool send_when_heard(ListenerRegistry& listeners, EventQueue& queue, std::string event, std::string payload_json);

// The JSON text the page's deliver takes: every event of the batch that has listeners, in
// order, with its listeners; empty when none has.
std::string batch_text(std::span<QueuedEvent const> batch, ListenerRegistry const& listeners);

// A batch starts at event_batch_cap events; the flush grows it while the page runs batches
// well within a frame and shrinks it when they take longer, between the two bounds.
inline constexpr std::size_t event_batch_cap = 2048;
inline constexpr std::size_t event_batch_min = 256;
inline constexpr std::size_t event_batch_max = 32768;

}
