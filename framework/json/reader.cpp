/*
 * Builds the texts of read faults and turns a TextValue tree into plain JSON. The fault makers all
 * return invalid_argument and append the position text as given, so an empty one leaves the
 * message without a position. float_text and quote_text prepare the offending value for the
 * messages made by found().
 */
#include "framework/json/reader.hpp"

#include "framework/json/writer.hpp"

#include <cmath>

namespace ombrix::json::detail {

std::string float_text(double value)
{
    // The two special cases must leave early, or the suffix step below would turn "inf" into
    // "inf.0".
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    std::string text = fmt::format("{}", value);
    // A whole number such as 2.0 formats as "2", which would look like an integer in a fault, so
    // it becomes "2.0"; "1e+20" stays as it is.
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

std::string quote_text(std::string_view text)
{
    std::string out;
    write_string(out, text);
    return out;
}

std::string at(Position position)
{
    // The leading space lets callers append the text directly to a message.
    return fmt::format(" at line {} column {}", position.line, position.column);
}

std::unexpected<Error> invalid_type(std::string_view found, std::string_view expected, std::string_view where)
{
    return make_error(Code::invalid_argument, fmt::format("invalid type: {}, expected {}{}", found, expected, where));
}

std::unexpected<Error> invalid_value(std::string_view found, std::string_view expected, std::string_view where)
{
    return make_error(Code::invalid_argument, fmt::format("invalid value: {}, expected {}{}", found, expected, where));
}

std::unexpected<Error> invalid_length(std::size_t length, std::string_view expected, std::string_view where)
{
    return make_error(Code::invalid_argument, fmt::format("invalid length {}, expected {}{}", length, expected, where));
}

std::unexpected<Error> missing_field(std::string_view key, std::string_view where)
{
    return make_error(Code::invalid_argument, fmt::format("missing field `{}`{}", key, where));
}

std::unexpected<Error> duplicate_field(std::string_view key, std::string_view where)
{
    return make_error(Code::invalid_argument, fmt::format("duplicate field `{}`{}", key, where));
}

nlohmann::json Source<TextValue>::to_json(TextValue const& v)
{
    // Used for members that take any JSON value; the parser's nesting limit bounds the recursion.
    switch (v.type) {
    case TextValue::Type::null: return nullptr;
    case TextValue::Type::boolean: return v.boolean;
    case TextValue::Type::integer: return v.integer;
    case TextValue::Type::unsigned_integer: return v.unsigned_integer;
    case TextValue::Type::floating: return v.floating;
    case TextValue::Type::string: return v.string;
    case TextValue::Type::array: {
        auto out = nlohmann::json::array();
        for (auto const& item : v.items)
            out.push_back(to_json(item));
        return out;
    }
    case TextValue::Type::object: {
        // Of repeated keys the last one stays, as in any parsed object.
        auto out = nlohmann::json::object();
        for (auto const& member : v.members)
            out[member.key] = to_json(member.value);
        return out;
    }
    }
    return nullptr;
}

}
