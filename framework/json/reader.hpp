/*
 * Drives one set of templates over two inputs: an already parsed nlohmann value and a TextValue
 * tree made from raw text. Source hides the difference, giving kind, contents, members and
 * position text. read_into picks the rule for the wanted type at compile time, and read_record
 * walks the field table and calls read_into for the members, so nested types recurse between the
 * two. The first fault ends the read. read and read_text are the entry points and differ only in
 * the source they use.
 */
#pragma once
// The one strict reader of records and arguments. A value is read as exactly the type
// asked for: no number is taken as text nor text as a number, integers keep to their
// type's range, and fractions or exponents are never integers. A record reads from an
// object by exact key (unknown keys skipped) or from an array by position.
//
// Faults use one vocabulary:
//   invalid type: string "x", expected u32
//   invalid value: integer `-1`, expected u32
//   missing field `f` / duplicate field `f`
//   invalid length N, expected struct X with M elements
// Read from text, a fault ends with " at line L column C".

#include "framework/json/record.hpp"
#include "framework/json/text.hpp"
#include "platform/error.hpp"

#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ombrix::json {

namespace detail {

// Signed and unsigned integers stay apart because neither 64-bit type can hold the whole range of
// the other; read_into checks the range of each on its own.
enum class Kind { null, boolean, integer, unsigned_integer, floating, string, array, object };

std::string float_text(double value);
std::string quote_text(std::string_view text);

// The where text is appended as it is: empty for parsed JSON, a line and column for raw text.
std::unexpected<Error> invalid_type(std::string_view found, std::string_view expected, std::string_view where);
std::unexpected<Error> invalid_value(std::string_view found, std::string_view expected, std::string_view where);
std::unexpected<Error> invalid_length(std::size_t length, std::string_view expected, std::string_view where);
std::unexpected<Error> missing_field(std::string_view key, std::string_view where);
std::unexpected<Error> duplicate_field(std::string_view key, std::string_view where);
std::string at(Position position);

// Left undefined, so that reading from a type without its own specialisation fails to compile.
template<typename V>
struct Source;

// Parsed JSON carries no positions, so where() is empty and its faults end without a line and
// column.
template<>
struct Source<nlohmann::json> {
    using Value = nlohmann::json;

    static Kind kind(Value const& v)
    {
        switch (v.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
            return Kind::null;
        case Value::value_t::boolean:
            return Kind::boolean;
        case Value::value_t::number_integer:
            return Kind::integer;
        case Value::value_t::number_unsigned:
            return Kind::unsigned_integer;
        case Value::value_t::number_float:
            return Kind::floating;
        case Value::value_t::string:
            return Kind::string;
        case Value::value_t::array:
        case Value::value_t::binary:
            return Kind::array;
        case Value::value_t::object:
            return Kind::object;
        }
        return Kind::null;
    }
    // The accessors below expect the caller to have matched kind() first; get_ref, for one, throws
    // on another type.
    static bool boolean(Value const& v) { return v.get<bool>(); }
    static std::int64_t integer(Value const& v) { return v.get<std::int64_t>(); }
    static std::uint64_t unsigned_integer(Value const& v) { return v.get<std::uint64_t>(); }
    static double floating(Value const& v) { return v.get<double>(); }
    static std::string const& string(Value const& v) { return v.get_ref<std::string const&>(); }
    // A binary value counts as an array in kind() but has size zero here, as operator[] cannot
    // index it.
    static std::size_t size(Value const& v) { return v.is_array() ? v.size() : 0; }
    static Value const& item(Value const& v, std::size_t i) { return v[i]; }
    static Value to_json(Value const& v) { return v; }
    static std::string where(Value const&) { return {}; }

    // A parsed object has unique keys, visited in ascending byte order.
    template<typename F>
    static Result<void> members(Value const& v, F&& f)
    {
        for (auto it = v.begin(); it != v.end(); ++it)
            TRY_VOID(f(std::string_view(it.key()), it.value(), std::string_view {}));
        return {};
    }
};

// Keeps what a parsed object loses: the order of members, repeated keys and the place where each
// value ended.
template<>
struct Source<TextValue> {
    using Value = TextValue;

    static Kind kind(Value const& v)
    {
        switch (v.type) {
        case Value::Type::null: return Kind::null;
        case Value::Type::boolean: return Kind::boolean;
        case Value::Type::integer: return Kind::integer;
        case Value::Type::unsigned_integer: return Kind::unsigned_integer;
        case Value::Type::floating: return Kind::floating;
        case Value::Type::string: return Kind::string;
        case Value::Type::array: return Kind::array;
        case Value::Type::object: return Kind::object;
        }
        return Kind::null;
    }
    static bool boolean(Value const& v) { return v.boolean; }
    static std::int64_t integer(Value const& v) { return v.integer; }
    static std::uint64_t unsigned_integer(Value const& v) { return v.unsigned_integer; }
    static double floating(Value const& v) { return v.floating; }
    static std::string const& string(Value const& v) { return v.string; }
    static std::size_t size(Value const& v) { return v.items.size(); }
    static Value const& item(Value const& v, std::size_t i) { return v.items[i]; }
    static nlohmann::json to_json(Value const& v);
    static std::string where(Value const& v) { return at(v.end); }

    // Members in text order, repeated keys included.
    template<typename F>
    static Result<void> members(Value const& v, F&& f)
    {
        // The position text is a temporary that lives only for the call, so f must not keep the
        // view.
        for (auto const& member : v.members)
            TRY_VOID(f(std::string_view(member.key), member.value, std::string_view(at(member.key_end))));
        return {};
    }
};

template<typename V>
std::string found(V const& v)
{
    using S = Source<V>;
    // Scalars are quoted with their value, as in "integer `-1`"; arrays and objects are named by
    // shape alone.
    switch (S::kind(v)) {
    case Kind::null: return "null";
    case Kind::boolean: return S::boolean(v) ? "boolean `true`" : "boolean `false`";
    case Kind::integer: return fmt::format("integer `{}`", S::integer(v));
    case Kind::unsigned_integer: return fmt::format("integer `{}`", S::unsigned_integer(v));
    case Kind::floating: return fmt::format("floating point `{}`", float_text(S::floating(v)));
    case Kind::string: return "string " + quote_text(S::string(v));
    case Kind::array: return "sequence";
    case Kind::object: return "map";
    }
    return "null";
}

template<typename I>
std::string integer_name()
{
    // The width comes from the size: std::int32_t has 4 bytes, so 4 * 8 gives "i32".
    return fmt::format("{}{}", std::is_signed_v<I> ? 'i' : 'u', sizeof(I) * 8);
}

// The fields of the JSON forms; with Trailing::no, only those of the array form's length.
enum class Trailing { yes, no };

template<Record T>
constexpr std::size_t json_field_count(Trailing trailing = Trailing::yes)
{
    std::size_t n = 0;
    for_each_field<T>([&](auto const& f, std::size_t) {
        // Fields with an empty key have no JSON form and count in neither mode.
        n += !f.key.empty() && (trailing == Trailing::yes || f.position == ArrayPosition::counted) ? 1 : 0;
        return true;
    });
    return n;
}

// Trailing fields follow every counted one and may be left out, as the array form needs.
template<Record T>
constexpr bool trailing_fields_last()
{
    // Fields are visited in declaration order, so a counted field after a trailing one, or a
    // required trailing one, stops the walk and makes the result false.
    bool trailing = false;
    return for_each_field<T>([&](auto const& f, std::size_t) {
        if (f.key.empty())
            return true;
        if (f.position == ArrayPosition::trailing)
            trailing = true;
        else if (trailing)
            return false;
        return f.position == ArrayPosition::counted || f.presence != Presence::required;
    });
}

template<Record T>
std::string record_expectation()
{
    return fmt::format("struct {}", T::record_name);
}

template<Record T>
std::string length_expectation()
{
    constexpr auto n = json_field_count<T>(Trailing::no);
    // Two counted fields and one trailing one still read as "with 2 elements".
    return fmt::format("struct {} with {} element{}", T::record_name, n, n == 1 ? "" : "s");
}

// Declared ahead because read_record and read_into call each other.
template<typename M, typename V>
Result<void> read_into(M& out, V const& v);

template<Record T, typename V>
Result<T> read_record(V const& v)
{
    using S = Source<V>;
    constexpr std::size_t count = field_count<T>;
    static_assert(trailing_fields_last<T>(), "trailing fields come last and are never required");
    T out {};
    // Marks fields seen in the object form, indexed by declaration order; it detects both repeated
    // and missing keys.
    std::array<bool, count> given {};
    Result<void> status;

    switch (S::kind(v)) {
    case Kind::object: {
        TRY_VOID(S::members(v, [&](std::string_view key, V const& value, std::string_view key_where) -> Result<void> {
            // An unknown key matches no field, so status stays a success and the member is skipped
            // unread.
            for_each_field<T>([&](auto const& f, std::size_t index) {
                if (f.key.empty() || f.key != key)
                    return true;
                if (given[index])
                    status = duplicate_field(f.key, key_where);
                else
                    status = read_into(out.*(f.member), value);
                given[index] = true;
                return false;
            });
            return std::move(status);
        }));
        // Runs after the members are read, so a bad value is reported before a missing field, and
        // the first missing one in declaration order is named.
        for_each_field<T>([&](auto const& f, std::size_t index) {
            if (!f.key.empty() && !given[index] && f.presence == Presence::required) {
                status = missing_field(f.key, S::where(v));
                return false;
            }
            return true;
        });
        TRY_VOID(std::move(status));
        return out;
    }
    case Kind::array: {
        std::size_t const length = S::size(v);
        std::size_t position = 0;
        for_each_field<T>([&](auto const& f, std::size_t) {
            if (f.key.empty())
                return true;
            // position counts only fields with a key, so it matches the array's own index even
            // when row-only fields stand between.
            if (position < length) {
                status = read_into(out.*(f.member), S::item(v, position));
            } else if (f.position == ArrayPosition::trailing) {
                // The array ends before the fields added after its form: none of them is given.
                return false;
            } else if (f.presence != Presence::defaulted) {
                // Reached by required and optional fields alike: three of them against a
                // two-element array stop at position 2 with "invalid length 2". A defaulted field
                // is passed over and keeps its empty value.
                status = invalid_length(position, length_expectation<T>(), S::where(v));
            }
            ++position;
            return status.has_value();
        });
        TRY_VOID(std::move(status));
        // Trailing fields count here: with two counted and one trailing field, three elements are
        // accepted and four fail.
        if (length > json_field_count<T>())
            return invalid_length(length, "fewer elements in array", S::where(v));
        return out;
    }
    default:
        return invalid_type(found(v), record_expectation<T>(), S::where(v));
    }
}

// The order of the branches matters: bool is also an integral type, so it must be matched before
// the integer branch, which would otherwise take it.
template<typename M, typename V>
Result<void> read_into(M& out, V const& v)
{
    using S = Source<V>;
    if constexpr (is_optional<M>::value) {
        // null is settled before the inner type is looked at, so even an optional nlohmann::json
        // reads it as no value.
        if (S::kind(v) == Kind::null) {
            out.reset();
            return {};
        }
        typename M::value_type value {};
        TRY_VOID(read_into(value, v));
        out = std::move(value);
        return {};
    } else if constexpr (std::is_same_v<M, nlohmann::json>) {
        out = S::to_json(v);
        return {};
    } else if constexpr (std::is_same_v<M, std::string>) {
        if (S::kind(v) != Kind::string)
            return invalid_type(found(v), "a string", S::where(v));
        out = S::string(v);
        return {};
    } else if constexpr (std::is_same_v<M, bool>) {
        if (S::kind(v) != Kind::boolean)
            return invalid_type(found(v), "a boolean", S::where(v));
        out = S::boolean(v);
        return {};
    } else if constexpr (std::is_integral_v<M>) {
        using Limits = std::numeric_limits<M>;
        if (S::kind(v) == Kind::integer) {
            std::int64_t const n = S::integer(v);
            // Negative values fail for unsigned types before the cast, which would turn -1 into a
            // huge number. For std::int8_t, -129 is below -128 and fails.
            bool const fits = std::is_signed_v<M>
                ? n >= static_cast<std::int64_t>(Limits::min()) && n <= static_cast<std::int64_t>(Limits::max())
                : n >= 0 && static_cast<std::uint64_t>(n) <= static_cast<std::uint64_t>(Limits::max());
            if (!fits)
                return invalid_value(found(v), integer_name<M>(), S::where(v));
            out = static_cast<M>(n);
            return {};
        }
        if (S::kind(v) == Kind::unsigned_integer) {
            std::uint64_t const n = S::unsigned_integer(v);
            // Only the upper bound can be broken here: 300 exceeds 255 and fails for std::uint8_t.
            if (n > static_cast<std::uint64_t>(Limits::max()))
                return invalid_value(found(v), integer_name<M>(), S::where(v));
            out = static_cast<M>(n);
            return {};
        }
        // Floating values end here too, so 1.0 is a wrong type for an integer, not a wrong value.
        return invalid_type(found(v), integer_name<M>(), S::where(v));
    } else if constexpr (is_vector<M>::value) {
        if (S::kind(v) != Kind::array)
            return invalid_type(found(v), "a sequence", S::where(v));
        // Filled aside and moved over at the end, so a bad item leaves out untouched.
        M items;
        std::size_t const length = S::size(v);
        items.reserve(length);
        for (std::size_t i = 0; i < length; ++i) {
            typename M::value_type item {};
            TRY_VOID(read_into(item, S::item(v, i)));
            items.push_back(std::move(item));
        }
        out = std::move(items);
        return {};
    } else if constexpr (Record<M>) {
        out = TRY(read_record<M>(v));
        return {};
    } else {
        // The condition depends on M, so it fires only when this branch is instantiated for an
        // unsupported type.
        static_assert(sizeof(M) == 0, "no JSON reader for this member type");
    }
}

}

// Reads a value of type T (a record, text, bool, integer, optional, list) from a parsed
// JSON value.
template<typename T>
Result<T> read(nlohmann::json const& value)
{
    T out {};
    TRY_VOID(detail::read_into(out, value));
    return out;
}

// Reads a value of type T from raw text: exactly one JSON value, white space around it
// allowed; a known field of a record met twice is a duplicate; deeper nesting than
// max_nesting and trailing characters fail.
template<typename T>
Result<T> read_text(std::string_view text)
{
    // The whole text is parsed before any field is read, so a syntax fault near the end wins over
    // a wrong type near the start.
    auto const value = TRY(parse_text(text));
    T out {};
    TRY_VOID(detail::read_into(out, value));
    return out;
}

}
