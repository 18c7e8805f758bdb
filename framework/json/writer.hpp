#pragma once
// The compact JSON writer of records: every field in declared order (a field written only when
// set is left out while empty), absent values as null, no white space. Writing never fails: bytes that are not UTF-8 become U+FFFD.

#include "framework/json/record.hpp"

#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

namespace ombrix::json {

// A JSON string: quotation mark, backslash and control characters escaped (\b \t \n \f \r
// or \u00xx), every other character as its UTF-8 bytes.
void write_string(std::string& out, std::string_view text);

template<typename M>
void write_value(std::string& out, M const& value);

template<Record T>
void write_record(std::string& out, T const& record)
{
    out += '{';
    bool first = true;
    for_each_field<T>([&](auto const& f, std::size_t) {
        if (f.key.empty())
            return true;
        if constexpr (std::is_same_v<typename std::decay_t<decltype(f)>::member_type, bool>)
            if (f.written_when_set && !(record.*(f.member)))
                return true;
        if (!first)
            out += ',';
        first = false;
        write_string(out, f.key);
        out += ':';
        write_value(out, record.*(f.member));
        return true;
    });
    out += '}';
}

template<typename M>
void write_value(std::string& out, M const& value)
{
    if constexpr (is_optional<M>::value) {
        if (value)
            write_value(out, *value);
        else
            out += "null";
    } else if constexpr (std::is_same_v<M, nlohmann::json>) {
        out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else if constexpr (std::is_convertible_v<M const&, std::string_view>) {
        write_string(out, value);
    } else if constexpr (std::is_same_v<M, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_integral_v<M>) {
        fmt::format_to(std::back_inserter(out), "{}", value);
    } else if constexpr (std::is_floating_point_v<M>) {
        // JSON has no infinity or NaN.
        if (std::isfinite(value))
            fmt::format_to(std::back_inserter(out), "{}", value);
        else
            out += "null";
    } else if constexpr (is_vector<M>::value) {
        out += '[';
        bool first = true;
        for (auto const& item : value) {
            if (!first)
                out += ',';
            first = false;
            write_value(out, item);
        }
        out += ']';
    } else if constexpr (Record<M>) {
        write_record(out, value);
    } else {
        static_assert(sizeof(M) == 0, "no JSON writer for this member type");
    }
}

// Compact JSON text of a record, a list of records or any value write_value takes.
template<typename T>
std::string to_json(T const& value)
{
    std::string out;
    write_value(out, value);
    return out;
}

}
