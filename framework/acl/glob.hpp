#pragma once
// Wildcard patterns: "*" and "?" stay within one segment when a separator is given, "**"
// crosses segments, and "\" makes the next character literal.

#include <optional>
#include <string>
#include <string_view>

namespace ombrix::framework {

bool glob_match(std::string_view pattern, std::string_view text, std::optional<char> separator = std::nullopt);

// Makes every character of text literal inside a pattern.
std::string glob_escape(std::string_view text);

}
