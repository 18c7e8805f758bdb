#pragma once
// Awaitable forms of the process layer for Asio code: the completion is posted to the
// awaiting side's executor, so nothing of the caller runs on the reactor thread except
// the line callback.

#include "platform/process.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <memory>

namespace ombrix::platform {

namespace detail {

template<typename Handler, typename Value>
void complete_on_executor(std::shared_ptr<Handler> handler, Value value)
{
    auto executor = asio::get_associated_executor(*handler);
    asio::post(executor, [handler, value = std::move(value)]() mutable { std::move (*handler)(std::move(value)); });
}

}

// Starts the child and completes with its end (or the start failure): Result<ExitStatus>.
// on_line runs on the reactor thread, every line before the completion; while the gate is
// held, the child's output is not read. on_started, when given, gets the child's id once it
// runs, before any line.
template<typename Token>
auto async_run(SpawnOptions options, std::function<void(Stream, OutputLine)> on_line, std::shared_ptr<ReadGate> gate,
    std::function<void(pid_t)> on_started, Token&& token)
{
    return asio::async_initiate<Token, void(Result<ExitStatus>)>(
        [](auto handler, SpawnOptions const& options, std::function<void(Stream, OutputLine)> on_line,
            std::shared_ptr<ReadGate> gate, std::function<void(pid_t)> on_started) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            ProcessEvents events;
            events.on_line = std::move(on_line);
            events.gate = std::move(gate);
            events.on_exit = [shared](Result<ExitStatus> status) { detail::complete_on_executor(shared, std::move(status)); };
            auto started = spawn(options, std::move(events));
            if (!started)
                detail::complete_on_executor(shared, Result<ExitStatus>(std::unexpected(std::move(started).error())));
            else if (on_started)
                on_started(*started);
        },
        token, std::move(options), std::move(on_line), std::move(gate), std::move(on_started));
}

template<typename Token>
auto async_run(SpawnOptions options, std::function<void(Stream, OutputLine)> on_line, std::shared_ptr<ReadGate> gate, Token&& token)
{
    return async_run(std::move(options), std::move(on_line), std::move(gate), {}, std::forward<Token>(token));
}

template<typename Token>
auto async_run(SpawnOptions options, std::function<void(Stream, OutputLine)> on_line, Token&& token)
{
    return async_run(std::move(options), std::move(on_line), nullptr, std::forward<Token>(token));
}

// Runs the child to its end and completes with both outputs: Result<Output>.
template<typename Token>
auto async_capture(SpawnOptions options, Token&& token)
{
    return asio::async_initiate<Token, void(Result<Output>)>(
        [](auto handler, SpawnOptions const& options) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto started = capture(options, [shared](Result<Output> output) { detail::complete_on_executor(shared, std::move(output)); });
            if (!started)
                detail::complete_on_executor(shared, Result<Output>(std::unexpected(std::move(started).error())));
        },
        token, std::move(options));
}

}
