#pragma once
// A cheap, copyable handle on the running application, usable from any thread.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ombrix::framework {

class EventBacklog;

class AppHandle {
public:
    struct Impl;

    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<Impl> impl);

    // Queues an event for every listener of the page; from any thread.
    void emit(std::string_view event, nlohmann::json payload) const;
    // The same with the payload already written as JSON text (key order kept, no re-parse).
    void emit_json_text(std::string_view event, std::string payload_json) const;
    // The same, counted in the producer's backlog until the event is on its way to the page.
    void emit_json_text(std::string_view event, std::string payload_json, std::shared_ptr<EventBacklog> backlog) const;
    // The same, held for as long as the page has no listener of event and sent when one
    // subscribes: for what may come before the page listens (a start forwarded while this
    // one was still starting).
    void emit_when_heard(std::string_view event, std::string payload_json) const;

    // Runs fn on the UI thread; the caller does not wait.
    void post(std::function<void()> fn) const;

    // Window operations on a labelled window; each is posted to the UI thread and a
    // missing window is ignored.
    void unminimize(std::string_view label) const;
    void show(std::string_view label) const;
    void set_focus(std::string_view label) const;

    explicit operator bool() const { return static_cast<bool>(m_impl); }

private:
    std::shared_ptr<Impl> m_impl;
};

}
