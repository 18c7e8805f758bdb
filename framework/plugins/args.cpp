/*
 * Turns members of a command's JSON arguments into C++ values, or into an error that names the key
 * and the command. The readers look a key up through find, check its JSON type before taking the
 * value, and build their errors through missing or invalid, which both end in invalid_args.
 */
#include "framework/plugins/args.hpp"

#include <fmt/format.h>

namespace ombrix::framework {

Error invalid_args(std::string_view key, std::string_view command, std::string_view inner)
{
    return { Code::invalid_argument, fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner) };
}

namespace {

// Describes the value that was found, for the "invalid type" texts. Strings go through dump, so
// they appear quoted and escaped: string "a". Integers and floats both take the default branch.
std::string type_text(nlohmann::json const& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::string:
        return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array:
        return "a sequence";
    case nlohmann::json::value_t::object:
        return "a map";
    default:
        return fmt::format("number {}", value.dump());
    }
}

}

// Arguments that are not an object count as having no keys, so required readers report a missing
// key. The pointer refers into m_args and is not a copy.
nlohmann::json const* ArgReader::find(std::string_view key) const
{
    if (!m_args.is_object())
        return nullptr;
    auto found = m_args.find(key);
    return found == m_args.end() ? nullptr : &*found;
}

// For key url of command open_url the full text is "invalid args `url` for command `open_url`:
// command open_url missing required key url".
Error ArgReader::missing(std::string_view key) const
{
    return invalid(key, fmt::format("command {} missing required key {}", m_command, key));
}

Result<std::string> ArgReader::string(std::string_view key) const
{
    auto const* value = find(key);
    if (!value)
        return std::unexpected(missing(key));
    // A null is refused here as a wrong type, "invalid type: null, expected a string", unlike in
    // the optional forms.
    if (!value->is_string())
        return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a string", type_text(*value))));
    return value->get<std::string>();
}

Result<std::optional<std::string>> ArgReader::optional_string(std::string_view key) const
{
    auto const* value = find(key);
    if (!value || value->is_null())
        return std::optional<std::string> {};
    if (!value->is_string())
        return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a string", type_text(*value))));
    return std::optional(value->get<std::string>());
}

Result<std::optional<bool>> ArgReader::optional_bool(std::string_view key) const
{
    auto const* value = find(key);
    if (!value || value->is_null())
        return std::optional<bool> {};
    if (!value->is_boolean())
        return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a boolean", type_text(*value))));
    return std::optional(value->get<bool>());
}

Result<std::vector<std::string>> ArgReader::strings(std::string_view key) const
{
    auto const* value = find(key);
    if (!value)
        return std::unexpected(missing(key));
    if (!value->is_array())
        return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a sequence", type_text(*value))));
    std::vector<std::string> out;
    // An empty array gives an empty vector; the first item that is not a string fails the whole
    // read.
    for (auto const& item : *value) {
        if (!item.is_string())
            return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a string", type_text(item))));
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<std::uint64_t> ArgReader::unsigned_number(std::string_view key, std::uint64_t max) const
{
    // Null reads as not given in optional_unsigned, so here it is reported as a missing key.
    auto value = TRY(optional_unsigned(key, max));
    if (!value)
        return std::unexpected(missing(key));
    return *value;
}

Result<std::optional<std::uint64_t>> ArgReader::optional_unsigned(std::string_view key, std::uint64_t max) const
{
    auto const* value = find(key);
    if (!value || value->is_null())
        return std::optional<std::uint64_t> {};
    // JSON built in C++ may hold a non-negative integer as signed, so 5 is accepted in either
    // form. -1 and 3.0 are refused as wrong types.
    if (!value->is_number_unsigned() && !(value->is_number_integer() && value->get<std::int64_t>() >= 0))
        return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected an unsigned integer", type_text(*value))));
    auto number = value->get<std::uint64_t>();
    // The limit is inclusive: with max 23, 23 passes and 24 fails.
    if (number > max)
        return std::unexpected(invalid(key, fmt::format("invalid value: integer `{}`, expected at most {}", number, max)));
    return std::optional(number);
}

Result<nlohmann::json> ArgReader::optional_object(std::string_view key) const
{
    auto const* value = find(key);
    if (!value || value->is_null())
        return nlohmann::json::object();
    if (!value->is_object())
        return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a map", type_text(*value))));
    return *value;
}

}
