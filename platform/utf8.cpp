#include "platform/utf8.hpp"

#include <cstdint>

namespace ombrix::platform {

namespace {

// Length of the valid sequence at the start of bytes, or 0 when it is not valid
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t valid_sequence_length(std::string_view bytes)
{
    auto const byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    auto const continuation = [&](std::size_t i) { return i < bytes.size() && (byte(i) & 0xC0) == 0x80; };
    std::uint8_t const lead = byte(0);
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(1) || !continuation(2))
            return 0;
        if (lead == 0xE0 && byte(1) < 0xA0)
            return 0;
        if (lead == 0xED && byte(1) > 0x9F)
            return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3))
            return 0;
        if (lead == 0xF0 && byte(1) < 0x90)
            return 0;
        if (lead == 0xF4 && byte(1) > 0x8F)
            return 0;
        return 4;
    }
    return 0;
}

// How many bytes one invalid sequence spans: the longest start of a well-formed sequence
// (the "maximal subpart"), at least one byte.
std::size_t invalid_sequence_length(std::string_view bytes)
{
    auto const lead = static_cast<std::uint8_t>(bytes[0]);
    std::size_t need = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        need = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        need = 3, low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
    else if (lead >= 0xF0 && lead <= 0xF4)
        need = 4, low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
    std::size_t n = 1;
    while (n < need && n < bytes.size()) {
        auto const byte = static_cast<std::uint8_t>(bytes[n]);
        if (byte < low || byte > high)
            break;
        low = 0x80, high = 0xBF;
        ++n;
    }
    return n;
}

}

bool is_valid_utf8(std::string_view bytes)
{
    while (!bytes.empty()) {
        auto const n = valid_sequence_length(bytes);
        if (n == 0)
            return false;
        bytes.remove_prefix(n);
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        if (auto const n = valid_sequence_length(bytes)) {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        } else {
            out.append("\xEF\xBF\xBD");
            bytes.remove_prefix(invalid_sequence_length(bytes));
        }
    }
    return out;
}

}
