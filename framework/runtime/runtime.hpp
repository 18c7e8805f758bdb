#pragma once
// The async runtime: one io_context run by a worker pool, and a pool for blocking work.

#include "platform/error.hpp"

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <exception>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <type_traits>

namespace ombrix::framework {

class Runtime {
public:
    // Created on first use and kept until the process ends, so that late jobs never
    // meet a destroyed runtime.
    static Runtime& global();

    asio::io_context& io() { return m_io; }
    asio::thread_pool& blocking() { return m_blocking; }

    // Starts a job on the worker pool; an exception that escapes it is logged at Error.
    void spawn(asio::awaitable<void> job, std::string name);

    // Blocks the calling thread until the job has finished (never call it on a worker).
    template<typename T>
    T block_on(asio::awaitable<T> job)
    {
        return asio::co_spawn(m_io, std::move(job), asio::use_future).get();
    }

    std::uint64_t next_task_number() { return ++m_task_numbers; }

    // Stops the workers and the blocking pool from starting more work, when the runtime
    // exists; the process is about to end. Does not wait, so any thread may call it.
    static void stop_if_started();

private:
    Runtime();

    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    asio::thread_pool m_workers;
    asio::thread_pool m_blocking;
    std::atomic<std::uint64_t> m_task_numbers { 0 };
};

// The answer of a command whose job threw: "command C failed: <what>" ("command C failed"
// for a throw of something that is not an exception). The one text every road uses.
std::string failed_text(std::string_view command, std::exception_ptr const& exception);

// Logs the failed job at Error and gives its text, for the caller to answer with.
std::string report_failed_job(std::string_view command, std::exception_ptr const& exception);

// The text a blocking job's exception turns into: "task N panicked with message \"...\"".
std::string panic_text(std::uint64_t task_number, std::exception_ptr const& exception);

// Runs work (returning Result<T>) on the blocking pool and awaits it without holding a
// worker. A job that throws fails with "[JOIN:" + join_name + "] " + the panic text.
template<typename F>
auto join_blocking(std::string join_name, F work) -> asio::awaitable<std::invoke_result_t<F>>
{
    using R = std::invoke_result_t<F>;
    auto& runtime = Runtime::global();
    auto const task_number = runtime.next_task_number();
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [&](auto handler) {
            asio::post(runtime.blocking(),
                [handler = std::move(handler), work = std::move(work), executor, task_number,
                    join_name = std::move(join_name)]() mutable {
                    auto result = [&]() -> R {
                        try {
                            return work();
                        } catch (...) {
                            return make_error(Code::internal,
                                fmt::format("[JOIN:{}] {}", join_name, panic_text(task_number, std::current_exception())));
                        }
                    }();
                    asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                        std::move(handler)(std::move(result));
                    });
                });
        },
        asio::use_awaitable);
}

}
