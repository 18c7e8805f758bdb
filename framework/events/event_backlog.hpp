#pragma once
// One producer's events still on their way to the page. A producer that can wait (a child's
// output) is held back while too much of its output is queued and let go once the page has
// taken most of it, so a fast producer costs bounded memory and slows no one else.

#include <cstddef>
#include <functional>
#include <mutex>

namespace ombrix::framework {

class EventBacklog {
public:
    struct Limits {
        std::size_t bytes;
        std::size_t events;
    };
    static constexpr Limits default_limits { .bytes = 4 * 1024 * 1024, .events = 4096 };

    // hold runs when either limit is passed, resume once both are back under half of it;
    // each from the thread that moved the count, never both at once.
    EventBacklog(Limits limits, std::function<void()> hold, std::function<void()> resume);

    void queued(std::size_t bytes, std::size_t events = 1);
    void taken(std::size_t bytes, std::size_t events = 1);

    bool holding() const;

private:
    Limits m_limits;
    std::function<void()> m_hold;
    std::function<void()> m_resume;
    mutable std::mutex m_mutex;
    std::size_t m_bytes { 0 };
    std::size_t m_events { 0 };
    bool m_holding { false };
};

}
