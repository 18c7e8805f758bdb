/*
 * Keeps a running count of queued bytes and events and one holding flag, so that hold runs once on
 * the way up through a limit and resume once on the way back down.
 */
#include "framework/events/event_backlog.hpp"

#include <algorithm>

namespace ombrix::framework {

EventBacklog::EventBacklog(Limits limits, std::function<void()> hold, std::function<void()> resume)
    : m_limits(limits)
    , m_hold(std::move(hold))
    , m_resume(std::move(resume))
{
}

// The callbacks run under the lock, so a hold and the resume that answers it never cross.
void EventBacklog::queued(std::size_t bytes, std::size_t events)
{
    std::lock_guard lock(m_mutex);
    m_bytes += bytes;
    m_events += events;
    // A count equal to its limit still passes: with the default limits, event 4097 is the first to
    // hold.
    if (m_holding || (m_bytes <= m_limits.bytes && m_events <= m_limits.events))
        return;
    m_holding = true;
    if (m_hold)
        m_hold();
}

void EventBacklog::taken(std::size_t bytes, std::size_t events)
{
    std::lock_guard lock(m_mutex);
    // Clamped, since an unsigned count would wrap below zero and keep the producer held.
    m_bytes -= std::min(bytes, m_bytes);
    m_events -= std::min(events, m_events);
    if (!m_holding || m_bytes > m_limits.bytes / 2 || m_events > m_limits.events / 2)
        return;
    m_holding = false;
    if (m_resume)
        m_resume();
}

bool EventBacklog::holding() const
{
    std::lock_guard lock(m_mutex);
    return m_holding;
}

}
