#pragma once
// One call through the shipped command table, as the page makes it, and its one reply.

#include "framework/app/app_handle.hpp"
#include "framework/ipc/invoke.hpp"
#include "src/command_table.hpp"

#include <chrono>
#include <fmt/format.h>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

namespace ombrix::tests {

struct Answer {
    bool ok { false };
    std::string payload;
    bool operator==(Answer const&) const = default;
};

inline void PrintTo(Answer const& answer, std::ostream* out) { *out << (answer.ok ? "ok " : "failed ") << answer.payload; }
inline Answer ok(std::string payload) { return { true, std::move(payload) }; }
inline Answer failed(std::string payload) { return { false, std::move(payload) }; }

struct CallOptions {
    bool raw_body { false };
    framework::AppHandle app {};
};

// A name no handler takes gets the framework's own answer. A command that never answers
// fails the call after a bound rather than hanging the suite.
inline Answer call_table(CommandTable const& table, std::string name, nlohmann::json args, CallOptions options = {})
{
    auto answered = std::make_shared<std::promise<Answer>>();
    auto future = answered->get_future();
    framework::Invoke invoke {
        .name = std::move(name),
        .args = std::move(args),
        .raw_body = options.raw_body,
        .reply = framework::Reply([answered](bool ok, std::string payload) { answered->set_value({ ok, std::move(payload) }); }),
        .app = std::move(options.app),
    };
    if (!table.dispatch(invoke))
        invoke.reply.reject(fmt::format("Command {} not found", invoke.name));
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        return failed("no answer");
    return future.get();
}

// Through the shipped table.
inline Answer call_command(std::string name, nlohmann::json args, framework::AppHandle app = {})
{
    return call_table(command_table(), std::move(name), std::move(args), { .raw_body = false, .app = std::move(app) });
}

}
