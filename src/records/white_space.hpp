#pragma once
// Trimming by the Unicode White_Space property, for stored and received state texts.

#include <string_view>

namespace ombrix::records {

// text without the leading and trailing characters that have the White_Space property;
// bytes that are not UTF-8 are kept.
std::string_view trim_white_space(std::string_view text);

inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}
