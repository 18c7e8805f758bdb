#pragma once

#include <string>
#include <string_view>

namespace ombrix::platform {

// Only the ASCII letters change, so UTF-8 text and file names keep every other byte, and
// no locale (gtk_init sets one from the environment) has a say.
constexpr char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view text)
{
    std::string lower(text);
    for (auto& c : lower)
        c = ascii_lower(c);
    return lower;
}

}
