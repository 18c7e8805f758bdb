#include "framework/log/log_command.hpp"

#include "framework/log/log.hpp"

#include <fmt/format.h>

namespace ombrix::log {

namespace {

using nlohmann::json;

std::unexpected<Error> invalid(std::string_view key, std::string_view inner)
{
    return make_error(Code::invalid_argument, fmt::format("invalid args `{}` for command `log`: {}", key, inner));
}

std::string found(json const& value)
{
    if (value.is_string())
        return fmt::format("string {}", value.dump());
    if (value.is_number_integer())
        return fmt::format("integer `{}`", value.dump());
    if (value.is_number_float())
        return fmt::format("floating point `{}`", value.dump());
    if (value.is_boolean())
        return fmt::format("boolean `{}`", value.dump());
    if (value.is_array())
        return "sequence";
    if (value.is_object())
        return "map";
    return "null";
}

json const* find(json const& args, std::string_view key)
{
    if (!args.is_object())
        return nullptr;
    auto it = args.find(key);
    return it == args.end() || it->is_null() ? nullptr : &*it;
}

Result<std::optional<std::string>> optional_text(json const& args, std::string_view key)
{
    auto const* value = find(args, key);
    if (!value)
        return std::optional<std::string> {};
    if (!value->is_string())
        return invalid(key, fmt::format("invalid type: {}, expected a string", found(*value)));
    return std::optional<std::string>(value->get<std::string>());
}

}

Result<json> log_command(json const& args)
{
    auto const* level_value = find(args, "level");
    if (!level_value)
        return invalid("level", "command log missing required key level");
    if (!level_value->is_number_integer())
        return invalid("level", fmt::format("invalid type: {}, expected a log level from 1 to 5", found(*level_value)));
    auto const number = level_value->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(level_value->get<std::uint64_t>(), 99))
                                                          : level_value->get<std::int64_t>();
    if (number < 1 || number > 5)
        return invalid("level", fmt::format("invalid value: integer `{}`, expected a log level from 1 to 5", level_value->dump()));
    // The page counts 1 Trace .. 5 Error, the other way round from our levels.
    auto const level = static_cast<Level>(6 - number);

    auto message = TRY(optional_text(args, "message"));
    if (!message)
        return invalid("message", "command log missing required key message");
    auto location = TRY(optional_text(args, "location"));
    TRY(optional_text(args, "file"));
    if (auto const* line = find(args, "line"); line && !(line->is_number_integer() && line->get<std::int64_t>() >= 0))
        return invalid("line", fmt::format("invalid type: {}, expected u32", found(*line)));
    if (auto const* pairs = find(args, "keyValues")) {
        if (!pairs->is_object())
            return invalid("keyValues", fmt::format("invalid type: {}, expected a map", found(*pairs)));
        for (auto const& [key, value] : pairs->items())
            if (!value.is_string())
                return invalid("keyValues", fmt::format("invalid type: {}, expected a string", found(value)));
    }

    auto const target = location ? "webview:" + *location : std::string("webview");
    write(level, target, *message);
    return json(nullptr);
}

}
