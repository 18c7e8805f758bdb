#pragma once

#include <string_view>
#include <vector>

namespace ombrix::platform {

// Whether the empty lines of a text count as lines.
enum class BlankLines { keep, drop };

// The lines of text without their line ends ("\n" or "\r\n"); a final line end starts no
// further line. The views point into text.
inline std::vector<std::string_view> split_lines(std::string_view text, BlankLines blanks)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (blanks == BlankLines::keep || !line.empty())
            lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}
