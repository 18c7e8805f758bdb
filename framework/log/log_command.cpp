/*
 * Checks one log record sent by the page and passes it to the application log. The arguments are
 * read in turn and the first bad one ends the call with its error, so write is reached once the
 * whole record has passed.
 */
#include "framework/log/log_command.hpp"

#include "framework/ipc/args.hpp"
#include "framework/log/log.hpp"

#include <fmt/format.h>

namespace ombrix::log {

Result<nlohmann::json> log_command(nlohmann::json const& args)
{
    framework::ArgReader const reader(args, "log");
    auto const level_value = TRY(reader.required<nlohmann::json>("level"));
    constexpr std::string_view level_range = "a log level from 1 to 5";
    if (!level_value.is_number_integer())
        return std::unexpected(reader.invalid_type("level", level_value, level_range));
    // An unsigned value is capped at 99 before the cast, because one above the signed 64-bit range
    // would turn negative. 99 is still outside 1 to 5, so it is refused below, and the error text
    // shows the number as sent.
    auto const number = level_value.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(level_value.get<std::uint64_t>(), 99))
                                                         : level_value.get<std::int64_t>();
    if (number < 1 || number > 5)
        return std::unexpected(reader.invalid("level", fmt::format("invalid value: integer `{}`, expected {}", level_value.dump(), level_range)));
    // The page counts 1 Trace .. 5 Error, the other way round from our levels.
    auto const level = static_cast<Level>(6 - number);

    auto const message = TRY(reader.string("message"));
    auto const location = TRY(reader.optional_string("location"));
    TRY(reader.optional_string("file"));
    TRY(reader.optional<std::uint32_t>("line"));
    auto const pairs = TRY(reader.optional<nlohmann::json>("keyValues"));
    if (pairs) {
        if (!pairs->is_object())
            return std::unexpected(reader.invalid_type("keyValues", *pairs, "a map"));
        for (auto const& [key, value] : pairs->items()) {
            if (auto text = json::read<std::string>(value); !text)
                return std::unexpected(reader.invalid("keyValues", text.error().message));
        }
    }

    // A location that is given but empty still counts as given and yields "webview:".
    auto const target = location ? "webview:" + *location : std::string("webview");
    write(level, target, message);
    return nlohmann::json(nullptr);
}

}
