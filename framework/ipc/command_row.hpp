#pragma once
// One row of a command table: a name, the parameters in reading order and the body. The
// application's commands and the plugins' are declared alike; the row's job reads the
// arguments, runs the body and answers the call exactly once.

#include "framework/ipc/args.hpp"
#include "framework/ipc/invoke.hpp"
#include "framework/json/reader.hpp"
#include "framework/runtime/runtime.hpp"
#include "platform/error.hpp"

#include <asio.hpp>
#include <cstdint>
#include <exception>
#include <fmt/format.h>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace ombrix::framework {

// Reads one value of a kind out of its JSON; the error's message is the reader's text.
template<typename T>
using Reader = Result<T> (*)(nlohmann::json const&);

// Reads a value out of the whole argument object; the error's message is the text the
// caller sees. For the few commands whose faults are reported under a key of their own.
template<typename T>
using ArgumentsReader = Result<T> (*)(nlohmann::json const& args, std::string_view command);

// The application handle: taken from the call, never from the argument object.
struct AppParam {
    using type = AppHandle;
};

template<typename T>
struct Required {
    using type = T;
    std::string_view key;
    Reader<T> read;
};

// Absent and JSON null both mean "no value"; the body applies its default.
template<typename T>
struct Optional {
    using type = std::optional<T>;
    std::string_view key;
    Reader<T> read;
};

// A parameter read inside the object under key: absent or null is an empty object, any
// other kind is refused ("expected a map"), and the inner parameter's faults name its own key.
template<typename P>
struct Within {
    using type = typename P::type;
    std::string_view key;
    P inner;
};

template<typename T>
struct Arguments {
    using type = T;
    ArgumentsReader<T> read;
};

inline constexpr AppParam app {};

// The argument object as it came, for a body that reads it as one record.
inline Result<nlohmann::json> whole_arguments(nlohmann::json const& args, std::string_view) { return args; }

template<typename T>
constexpr Required<T> required(std::string_view key, Reader<T> read) { return { key, read }; }

template<typename T>
constexpr Optional<T> optional(std::string_view key, Reader<T> read) { return { key, read }; }

// The strict reader of the value's kind (text, u32, boolean, record, list of records).
template<typename T>
constexpr Required<T> required(std::string_view key) { return { key, &json::read<T> }; }

template<typename T>
constexpr Optional<T> optional(std::string_view key) { return { key, &json::read<T> }; }

template<typename P>
constexpr Within<P> within(std::string_view key, P inner) { return { key, inner }; }

template<typename T>
constexpr Arguments<T> arguments(ArgumentsReader<T> read) { return { read }; }

namespace detail {

// The arguments of one call as a row reads them: texts name the row's command, which for a
// plugin is its short name.
struct CallArgs {
    Invoke const& call;
    nlohmann::json const& args;
    std::string_view command;
};

// The argument value under key, nullptr when absent; the error is the wrapped failure.
Result<nlohmann::json const*> find_argument(CallArgs const& from, std::string_view key);

inline Result<AppHandle> read_param(CallArgs const& from, AppParam)
{
    return from.call.app;
}

template<typename T>
Result<T> read_param(CallArgs const& from, Required<T> const& param)
{
    auto const* value = TRY(find_argument(from, param.key));
    if (!value)
        return std::unexpected(invalid_args(param.key, from.command, missing_key_text(from.command, param.key)));
    auto read = param.read(*value);
    if (!read)
        return make_error(read.error().code, invalid_args_text(param.key, from.command, read.error().message));
    return std::move(*read);
}

template<typename T>
Result<std::optional<T>> read_param(CallArgs const& from, Optional<T> const& param)
{
    auto const* value = TRY(find_argument(from, param.key));
    if (!value || value->is_null())
        return std::optional<T> {};
    auto read = param.read(*value);
    if (!read)
        return make_error(read.error().code, invalid_args_text(param.key, from.command, read.error().message));
    return std::optional<T>(std::move(*read));
}

// The object under key, or an empty one when it is absent or null.
Result<nlohmann::json> find_object(CallArgs const& from, std::string_view key);

template<typename P>
Result<typename P::type> read_param(CallArgs const& from, Within<P> const& param)
{
    auto const object = TRY(find_object(from, param.key));
    return read_param(CallArgs { from.call, object, from.command }, param.inner);
}

template<typename T>
Result<T> read_param(CallArgs const& from, Arguments<T> const& param)
{
    return param.read(from.args, from.command);
}

// Reads the parameters in order and stops at the first that fails.
template<typename... P>
Result<std::tuple<typename P::type...>> read_params(Invoke const& call, std::string_view command, P const&... params)
{
    CallArgs const from { call, call.args, command };
    std::tuple<std::optional<typename P::type>...> values;
    std::optional<Error> failure;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)(([&] {
            auto read = read_param(from, params);
            if (!read) {
                failure = std::move(read).error();
                return false;
            }
            std::get<I>(values).emplace(std::move(*read));
            return true;
        }()) && ...);
    }(std::index_sequence_for<P...> {});
    if (failure)
        return std::unexpected(std::move(*failure));
    return std::apply([](auto&... value) { return std::tuple<typename P::type...>(std::move(*value)...); }, values);
}

// The JSON text a command's value answers with. A record type gives its own
// to_json_text(value), found by argument-dependent lookup.
inline std::string to_json_text(std::monostate) { return "null"; }
inline std::string to_json_text(std::nullptr_t) { return "null"; }
std::string to_json_text(std::string const& text);
std::string to_json_text(nlohmann::json const& value);
inline std::string to_json_text(bool value) { return value ? "true" : "false"; }
template<typename T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
std::string to_json_text(T value) { return fmt::format("{}", value); }

// A failure reaches the page as its text alone: the codes are for our code, and the page
// tells the few failures it branches on by their exact texts.
inline void answer(Reply& reply, Result<void>&& result)
{
    if (!result)
        reply.reject(std::move(result).error().message);
    else
        reply.resolve_json_text("null");
}

template<typename T>
void answer(Reply& reply, Result<T>&& result)
{
    if (!result)
        reply.reject(std::move(result).error().message);
    else
        reply.resolve_json_text(to_json_text(*result));
}

template<typename Handler, typename... P>
asio::awaitable<void> run_command(Invoke call, std::string_view command, Handler handler, P... params)
{
    try {
        auto args = read_params(call, command, params...);
        if (!args) {
            call.reply.reject(std::move(args).error().message);
            co_return;
        }
        auto result = co_await std::apply(handler, std::move(*args));
        answer(call.reply, std::move(result));
    } catch (...) {
        // The call still gets its answer; nothing else may see the exception.
        call.reply.reject(report_failed_job(call.name, std::current_exception()));
    }
}

// A body that throws still answers, with the same text a failed job carries.
template<typename Body>
void run_guarded(Invoke& call, Body&& body)
{
    try {
        body();
    } catch (...) {
        call.reply.reject(report_failed_job(call.name, std::current_exception()));
    }
}

}

struct CommandRow {
    std::string_view name;
    // Takes over the call: starts the command's job, or runs it on the calling thread.
    std::function<void(Invoke&&)> start;
};

// A row whose body is handler(params...) -> awaitable<Result<T>>, run as its own job on
// the runtime.
template<typename Handler, typename... P>
CommandRow command(std::string_view name, Handler handler, P... params)
{
    return CommandRow {
        .name = name,
        .start =
            [name, handler, params...](Invoke&& call) {
                if constexpr (sizeof...(P) == 0)
                    call.args = nullptr; // nothing to read: drop the body at once
                Runtime::global().spawn(detail::run_command(std::move(call), name, handler, params...), std::string(name));
            },
    };
}

namespace detail {

// Reads the parameters on the dispatching thread and hands them to body(call, values); a
// refusal is the answer.
template<typename Body, typename... P>
CommandRow on_dispatching_thread(std::string_view name, Body body, P... params)
{
    return CommandRow {
        .name = name,
        .start =
            [name, body, params...](Invoke&& call) {
                run_guarded(call, [&] {
                    auto args = read_params(call, name, params...);
                    if (!args)
                        return call.reply.reject(std::move(args).error().message);
                    body(call, std::move(*args));
                });
            },
    };
}

}

// A row whose body is handler(params...) -> Result<T>, run on the thread that dispatches
// it (a plugin's: the blocking pool, or the UI thread).
template<typename Handler, typename... P>
CommandRow blocking_command(std::string_view name, Handler handler, P... params)
{
    return detail::on_dispatching_thread(
        name, [handler](Invoke& call, auto&& values) { detail::answer(call.reply, std::apply(handler, std::move(values))); }, params...);
}

// A row whose body answers later by itself: handler(Reply, params...), run on the thread
// that dispatches it once the parameters are read.
template<typename Handler, typename... P>
CommandRow deferred_command(std::string_view name, Handler handler, P... params)
{
    return detail::on_dispatching_thread(
        name,
        [handler](Invoke& call, auto&& values) {
            std::apply([&](auto&&... value) { handler(std::move(call.reply), std::move(value)...); }, std::move(values));
        },
        params...);
}

}
