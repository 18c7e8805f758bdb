#pragma once
// Reading a command's JSON arguments key by key with the strict reader, and the one
// wrapper text every argument fault carries, the application's commands and the plugins'.

#include "framework/json/reader.hpp"
#include "platform/error.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::framework {

// "invalid args `key` for command `command`: inner"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view inner);
Error invalid_args(std::string_view key, std::string_view command, std::string_view inner);

// "command C missing required key K", the inner text of an absent required key.
std::string missing_key_text(std::string_view command, std::string_view key);

// An integer from 0 to max; refused as "invalid type: ..., expected an integer from 0 to max"
// or "invalid value: ..." with the same expectation.
Result<std::uint64_t> read_integer_up_to(nlohmann::json const& value, std::uint64_t max);

// The same as a reader of a command row's parameter.
template<std::uint64_t Max>
Result<std::uint64_t> read_up_to(nlohmann::json const& value)
{
    return read_integer_up_to(value, Max);
}

// Holds a reference: the arguments must outlive the reader. A key is looked up exactly;
// keys nobody asks for are ignored.
class ArgReader {
public:
    ArgReader(nlohmann::json const& args, std::string_view command)
        : m_args(args)
        , m_command(command)
    {
    }

    // Present and readable as T; JSON null is a value of the wrong type.
    template<typename T>
    Result<T> required(std::string_view key) const
    {
        auto const* value = find(key);
        if (!value)
            return std::unexpected(missing(key));
        return wrap<T>(key, *value);
    }

    // Absent or null is "not given".
    template<typename T>
    Result<std::optional<T>> optional(std::string_view key) const
    {
        auto const* value = find(key);
        if (!value || value->is_null())
            return std::optional<T> {};
        return std::optional<T>(TRY(wrap<T>(key, *value)));
    }

    Result<std::string> string(std::string_view key) const { return required<std::string>(key); }
    Result<std::optional<std::string>> optional_string(std::string_view key) const { return optional<std::string>(key); }
    Result<std::optional<bool>> optional_bool(std::string_view key) const { return optional<bool>(key); }
    Result<std::vector<std::string>> strings(std::string_view key) const { return required<std::vector<std::string>>(key); }
    // An integer from 0 to max.
    Result<std::uint64_t> unsigned_number(std::string_view key, std::uint64_t max) const;
    // An object member (null or absent gives an empty object).
    Result<nlohmann::json> optional_object(std::string_view key) const;

    Error missing(std::string_view key) const;
    Error invalid(std::string_view key, std::string_view inner) const { return invalid_args(key, m_command, inner); }
    // The strict reader's "invalid type: <found>, expected <expected>" for value.
    Error invalid_type(std::string_view key, nlohmann::json const& value, std::string_view expected) const;

private:
    nlohmann::json const* find(std::string_view key) const;
    Result<std::uint64_t> in_range(std::string_view key, nlohmann::json const& value, std::uint64_t max) const;

    template<typename T>
    Result<T> wrap(std::string_view key, nlohmann::json const& value) const
    {
        auto read = json::read<T>(value);
        if (!read)
            return std::unexpected(invalid(key, read.error().message));
        return std::move(*read);
    }

    nlohmann::json const& m_args;
    std::string m_command;
};

}
