/*
 * Trims Unicode white space from both ends of a UTF-8 text without copying it: the result is a
 * view into the caller's bytes. The front is walked forwards and the back backwards, one character
 * at a time, and both walks rest on the same decoder, so the two ends agree on what is white
 * space.
 */
#include "src/records/white_space.hpp"

#include <cstddef>

namespace ombrix::records {

namespace {

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

// Length of the White_Space character that starts at `at`, 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t at)
{
    auto const b = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    std::size_t const left = text.size() - at;
    if (b(0) < 0x80)
        return is_white_space(b(0)) ? 1 : 0;
    if (b(0) >= 0xC2 && b(0) <= 0xDF && left >= 2 && (b(1) & 0xC0) == 0x80)
        return is_white_space(((b(0) & 0x1F) << 6) | (b(1) & 0x3F)) ? 2 : 0;
    if (b(0) >= 0xE0 && b(0) <= 0xEF && left >= 3 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80)
        return is_white_space(((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)) ? 3 : 0;
    // Four-byte characters need no branch: the highest code point in is_white_space, U+3000, takes
    // three bytes.
    return 0;
}

// Length of the White_Space character that ends just before `end`, 0 when there is none.
std::size_t space_before(std::string_view text, std::size_t end)
{
    for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
        // For E3 80 80 (U+3000), lengths 1 and 2 start on a continuation byte and give 0; length 3
        // matches.
        if (space_at(text, end - length) == length)
            return length;
    }
    return 0;
}

}

std::string_view trim_white_space(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto const n = space_at(text, begin);
        if (n == 0)
            break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        auto const n = space_before(text.substr(0, end).substr(begin), end - begin);
        if (n == 0)
            break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

}
