#pragma once
// A stand-in for the application handle that records the events a job emits.

#include "framework/app/app_handle.hpp"
#include "framework/app/app_handle_impl.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::tests {

// Every event of one name as the JSON text the page would receive; an optional hook sees
// each one on the emitting thread.
struct EventRecorder final : framework::AppHandle::Impl {
    explicit EventRecorder(std::string event_name)
        : event(std::move(event_name))
    {
    }

    std::string const event;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> texts;
    std::function<void(nlohmann::json const&)> hook;

    void emit(std::string_view name, nlohmann::json payload) override
    {
        emit_json_text(name, payload.dump());
    }
    void emit_json_text(std::string_view name, std::string payload) override
    {
        if (name != event)
            return;
        auto const parsed = nlohmann::json::parse(payload);
        {
            std::lock_guard lock(mutex);
            texts.push_back(std::move(payload));
            changed.notify_all();
        }
        if (hook)
            hook(parsed);
    }
    void post(std::function<void()>) override { }
    void window_op(std::string_view, framework::WindowOp) override { }

    std::vector<std::string> all()
    {
        std::lock_guard lock(mutex);
        return texts;
    }
    bool wait_for(std::size_t count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return texts.size() >= count; });
    }
};

}
