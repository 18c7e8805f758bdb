/*
 * Owns the threads behind the asynchronous work: workers that all run one io_context, and a
 * separate pool for calls that block. The runtime is created by the first caller of global() and
 * never deleted; an atomic pointer lets the shutdown path find it without creating it. The
 * remaining functions turn an escaped exception into the text that is logged or handed back.
 */
#include "framework/runtime/runtime.hpp"

#include "framework/log/log.hpp"

#include <algorithm>
#include <thread>

namespace ombrix::framework {

namespace {

unsigned worker_count()
{
    // hardware_concurrency may return 0 when the count is unknown, so 0 and 1 both give 2 workers,
    // while 8 gives 8.
    return std::max(2u, std::thread::hardware_concurrency());
}

// Escapes quotes, backslashes and control characters the way the panic report shows them.
std::string escape_message(std::string_view message)
{
    std::string out;
    for (char c : message) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
            else
                out += c;
        }
    }
    return out;
}

}

Runtime::Runtime()
    : m_guard(asio::make_work_guard(m_io))
    , m_workers(worker_count())
    , m_blocking(64)
{
    // Each run() occupies one pool thread for good, because the work guard keeps it from returning
    // while the queue is empty.
    for (unsigned i = 0; i < worker_count(); ++i)
        asio::post(m_workers, [this] { m_io.run(); });
}

namespace {

std::atomic<Runtime*> started { nullptr };

}

Runtime& Runtime::global()
{
    static Runtime* runtime = [] {
        auto* created = new Runtime();
        started.store(created, std::memory_order_release);
        return created;
    }();
    return *runtime;
}

void Runtime::stop_if_started()
{
    auto* runtime = started.load(std::memory_order_acquire);
    if (!runtime)
        return;
    runtime->m_io.stop();
    runtime->m_workers.stop();
    runtime->m_blocking.stop();
}

void Runtime::spawn(asio::awaitable<void> job, std::string name)
{
    // Runs when the job ends, with a null exception after a normal finish. The handler owns the
    // name because the caller is long gone by then.
    asio::co_spawn(m_io, std::move(job), [name = std::move(name)](std::exception_ptr exception) {
        if (exception)
            report_failed_job(name, exception);
    });
}

std::string failed_text(std::string_view command, std::exception_ptr const& exception)
{
    // Rethrowing is the way to reach the message inside an exception_ptr; the pointer must not be
    // null.
    try {
        std::rethrow_exception(exception);
    } catch (std::exception const& e) {
        return fmt::format("command {} failed: {}", command, e.what());
    } catch (...) {
        return fmt::format("command {} failed", command);
    }
}

std::string report_failed_job(std::string_view command, std::exception_ptr const& exception)
{
    auto text = failed_text(command, exception);
    log::error("ombrix_lib", "{}", text);
    return text;
}

std::string panic_text(std::uint64_t task_number, std::exception_ptr const& exception)
{
    try {
        std::rethrow_exception(exception);
    } catch (std::exception const& e) {
        return fmt::format("task {} panicked with message \"{}\"", task_number, escape_message(e.what()));
    } catch (...) {
        return fmt::format("task {} panicked", task_number);
    }
}

}
