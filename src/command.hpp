#pragma once
// One row of the command table: a name, the parameters in reading order and the body.
// The row's job reads the arguments, runs the body and answers the call exactly once.

#include "framework/ipc/args.hpp"
#include "framework/ipc/invoke.hpp"
#include "framework/json/reader.hpp"
#include "framework/log/log.hpp"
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

namespace ombrix {

inline constexpr std::string_view commands_target = "ombrix_lib::commands";

// Reads one value of a kind out of its JSON; the error's message is the reader's text.
template<typename T>
using Reader = Result<T> (*)(nlohmann::json const&);

// A failure's text as the page receives it. The page branches on the few codes it must tell
// apart (a cancelled download, an archive this system cannot unpack); those travel ahead of
// the text as "[CODE] ", which the bridge takes off again. Any other failure is its text.
std::string page_failure_text(Error error);

// The application handle: taken from the call, never from the argument object.
struct AppParam {
    using type = framework::AppHandle;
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

inline constexpr AppParam app {};

template<typename T>
constexpr Required<T> required(std::string_view key, Reader<T> read) { return { key, read }; }

template<typename T>
constexpr Optional<T> optional(std::string_view key, Reader<T> read) { return { key, read }; }

// The strict reader of the value's kind (text, u32, boolean, record, list of records).
template<typename T>
constexpr Required<T> required(std::string_view key) { return { key, &json::read<T> }; }

template<typename T>
constexpr Optional<T> optional(std::string_view key) { return { key, &json::read<T> }; }

namespace detail {

// The argument value under key, nullptr when absent; the error is the wrapped failure.
Result<nlohmann::json const*> find_argument(framework::Invoke const& call, std::string_view key);

inline Result<framework::AppHandle> read_param(framework::Invoke const& call, AppParam)
{
    return call.app;
}

template<typename T>
Result<T> read_param(framework::Invoke const& call, Required<T> const& param)
{
    auto const* value = TRY(find_argument(call, param.key));
    if (!value)
        return std::unexpected(framework::invalid_args(param.key, call.name, framework::missing_key_text(call.name, param.key)));
    auto read = param.read(*value);
    if (!read)
        return make_error(read.error().code, framework::invalid_args_text(param.key, call.name, read.error().message));
    return std::move(*read);
}

template<typename T>
Result<std::optional<T>> read_param(framework::Invoke const& call, Optional<T> const& param)
{
    auto const* value = TRY(find_argument(call, param.key));
    if (!value || value->is_null())
        return std::optional<T> {};
    auto read = param.read(*value);
    if (!read)
        return make_error(read.error().code, framework::invalid_args_text(param.key, call.name, read.error().message));
    return std::optional<T>(std::move(*read));
}

// Reads the parameters in order and stops at the first that fails.
template<typename... P>
Result<std::tuple<typename P::type...>> read_params(framework::Invoke const& call, P const&... params)
{
    std::tuple<std::optional<typename P::type>...> values;
    std::optional<Error> failure;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)(([&] {
            auto read = read_param(call, params);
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

template<typename Handler, typename... P>
asio::awaitable<void> run_command(framework::Invoke call, Handler handler, P... params)
{
    try {
        auto args = read_params(call, params...);
        if (!args) {
            call.reply.reject(std::move(args).error().message);
            co_return;
        }
        auto result = co_await std::apply(handler, std::move(*args));
        if (!result) {
            call.reply.reject(page_failure_text(std::move(result).error()));
            co_return;
        }
        call.reply.resolve_json_text(to_json_text(*result));
    } catch (...) {
        // The call still gets its answer; nothing else may see the exception.
        call.reply.reject(framework::report_failed_job(call.name, std::current_exception()));
    }
}

}

struct CommandRow {
    std::string_view name;
    // Starts the command's job on the runtime; the job owns the call from then on.
    std::function<void(framework::Invoke&&)> start;
};

// A row whose body is handler(params...) -> awaitable<Result<T>>.
template<typename Handler, typename... P>
CommandRow command(std::string_view name, Handler handler, P... params)
{
    return CommandRow {
        .name = name,
        .start =
            [name, handler, params...](framework::Invoke&& call) {
                if constexpr (sizeof...(P) == 0)
                    call.args = nullptr; // nothing to read: drop the body at once
                framework::Runtime::global().spawn(
                    detail::run_command(std::move(call), handler, params...), std::string(name));
            },
    };
}

}
