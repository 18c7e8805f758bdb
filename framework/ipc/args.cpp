/*
 * Looks up a command's arguments by key and gives every failure the same wrapper text and the code
 * invalid_argument. The ArgReader methods go through find first, then report an absent key or
 * check the value's type and range. read_integer_up_to returns only the inner text, because it
 * knows neither key nor command; in_range adds the wrapper.
 */
#include "framework/ipc/args.hpp"

#include <fmt/format.h>

namespace ombrix::framework {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view inner)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

Error invalid_args(std::string_view key, std::string_view command, std::string_view inner)
{
    return { Code::invalid_argument, invalid_args_text(key, command, inner) };
}

std::string missing_key_text(std::string_view command, std::string_view key)
{
    return fmt::format("command {} missing required key {}", command, key);
}

nlohmann::json const* ArgReader::find(std::string_view key) const
{
    // Arguments of another kind, such as null or an array, have no keys: a required key is then
    // missing and an optional one not given.
    if (!m_args.is_object())
        return nullptr;
    auto found = m_args.find(key);
    return found == m_args.end() ? nullptr : &*found;
}

Error ArgReader::missing(std::string_view key) const
{
    // For key id of command open: "invalid args `id` for command `open`: command open missing
    // required key id".
    return invalid(key, missing_key_text(m_command, key));
}

Error ArgReader::invalid_type(std::string_view key, nlohmann::json const& value, std::string_view expected) const
{
    return invalid(key, fmt::format("invalid type: {}, expected {}", json::detail::found(value), expected));
}

Result<std::uint64_t> read_integer_up_to(nlohmann::json const& value, std::uint64_t max)
{
    auto const expected = fmt::format("an integer from 0 to {}", max);
    // A number stored as floating point is refused here as a wrong type, even 3.0.
    if (!value.is_number_integer())
        return make_error(Code::invalid_argument, fmt::format("invalid type: {}, expected {}", json::detail::found(value), expected));
    // A signed value has its sign tested before the cast: -1 would become the largest 64-bit value
    // and pass when max is that large.
    bool const fits = value.is_number_unsigned() ? value.get<std::uint64_t>() <= max
                                                 : value.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(value.get<std::int64_t>()) <= max;
    if (!fits)
        return make_error(Code::invalid_argument, fmt::format("invalid value: {}, expected {}", json::detail::found(value), expected));
    return value.get<std::uint64_t>();
}

Result<std::uint64_t> ArgReader::in_range(std::string_view key, nlohmann::json const& value, std::uint64_t max) const
{
    auto read = read_integer_up_to(value, max);
    if (!read)
        return std::unexpected(invalid(key, read.error().message));
    return *read;
}

Result<std::uint64_t> ArgReader::unsigned_number(std::string_view key, std::uint64_t max) const
{
    auto const* value = find(key);
    if (!value)
        return std::unexpected(missing(key));
    return in_range(key, *value, max);
}

Result<nlohmann::json> ArgReader::optional_object(std::string_view key) const
{
    auto const* value = find(key);
    if (!value || value->is_null())
        return nlohmann::json::object();
    if (!value->is_object())
        return std::unexpected(invalid_type(key, *value, "a map"));
    return *value;
}

}
