#pragma once
// What stands behind an AppHandle; implemented by the application (framework/app/app.cpp).

#include "framework/app/app_handle.hpp"
#include "framework/events/event_backlog.hpp"

namespace ombrix::framework {

enum class WindowOp { Unminimize, Show, SetFocus };

struct AppHandle::Impl {
    virtual ~Impl() = default;
    virtual void emit(std::string_view event, nlohmann::json payload) = 0;
    virtual void emit_json_text(std::string_view event, std::string payload_json)
    {
        emit(event, nlohmann::json::parse(payload_json, nullptr, false));
    }
    // Where nothing queues the event, it is taken as soon as it is emitted.
    virtual void emit_json_text(std::string_view event, std::string payload_json, std::shared_ptr<EventBacklog> backlog)
    {
        auto const bytes = event.size() + payload_json.size();
        if (backlog)
            backlog->queued(bytes);
        emit_json_text(event, std::move(payload_json));
        if (backlog)
            backlog->taken(bytes);
    }
    // Where no page listens, nothing waits to hear it.
    virtual void emit_when_heard(std::string_view event, std::string payload_json) { emit_json_text(event, std::move(payload_json)); }
    virtual void post(std::function<void()> fn) = 0;
    virtual void window_op(std::string_view label, WindowOp op) = 0;
};

}
