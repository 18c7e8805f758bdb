#pragma once
// Reading a plugin command's JSON arguments, with the command wrapper's texts.

#include "platform/error.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::framework {

// "invalid args `key` for command `command`: inner"
Error invalid_args(std::string_view key, std::string_view command, std::string_view inner);

// Holds a reference: the arguments must outlive the reader.
class ArgReader {
public:
    ArgReader(nlohmann::json const& args, std::string_view command)
        : m_args(args)
        , m_command(command)
    {
    }

    // Absent or null is "not given" for the optional forms.
    Result<std::string> string(std::string_view key) const;
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    Result<std::optional<bool>> optional_bool(std::string_view key) const;
    Result<std::vector<std::string>> strings(std::string_view key) const;
    Result<std::optional<std::uint64_t>> optional_unsigned(std::string_view key, std::uint64_t max) const;
    Result<std::uint64_t> unsigned_number(std::string_view key, std::uint64_t max) const;
    // An object member (null or absent gives an empty object).
    Result<nlohmann::json> optional_object(std::string_view key) const;

    Error missing(std::string_view key) const;
    Error invalid(std::string_view key, std::string_view inner) const { return invalid_args(key, m_command, inner); }

private:
    nlohmann::json const* find(std::string_view key) const;

    nlohmann::json const& m_args;
    std::string m_command;
};

}
