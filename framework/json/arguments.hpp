#pragma once
// Reading one parameter of a command from its call: the argument object's key, read by
// the strict reader, with the command's wrapper text around any fault.

#include "framework/json/reader.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <string_view>

namespace ombrix::json {

struct Arguments {
    std::string_view command;
    nlohmann::json const& args;
    // The call carried raw bytes instead of an argument object.
    bool raw_body { false };
};

std::unexpected<Error> invalid_args(Arguments const& call, std::string_view key, std::string_view inner);

// T is the parameter's type; std::optional<U> makes it optional, where an absent key and
// null both mean no value. Keys are matched exactly; keys nobody asks for are ignored.
template<typename T>
Result<T> read_argument(Arguments const& call, std::string_view key)
{
    if (call.raw_body)
        return invalid_args(call, key,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.command, key));
    nlohmann::json const* value = nullptr;
    if (call.args.is_object()) {
        auto const it = call.args.find(key);
        if (it != call.args.end())
            value = &*it;
    }
    if (value == nullptr) {
        if constexpr (is_optional<T>::value)
            return T {};
        else
            return invalid_args(call, key, fmt::format("command {} missing required key {}", call.command, key));
    }
    auto result = read<T>(*value);
    if (!result)
        return invalid_args(call, key, result.error().message);
    return result;
}

}
