#pragma once

#include <string>
#include <string_view>

namespace ombrix::platform {

// Only the ASCII letters change, so UTF-8 text and file names keep every other byte.
inline std::string ascii_lower(std::string_view text)
{
    std::string lower(text);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

}
