/*
 * Walks text one sequence at a time through a shared decoder step, so the search for a fault and
 * the repair agree on what is well-formed. The search stops at the first bad sequence; the repair
 * replaces it and carries on behind it.
 */
#include "platform/utf8.hpp"

namespace ombrix::platform {

namespace {

// One sequence at `at`: its length when well-formed, else how many of its bytes were.
struct Step {
    bool ok;
    std::size_t length;
    bool truncated;
};

// Requires at to be inside text.
Step step(std::string_view text, std::size_t at)
{
    auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char const lead = byte(at);
    if (lead < 0x80)
        return { true, 1, false };
    std::size_t need = 0;
    // Only the second byte has a narrower range for some leads: it shuts out overlong forms (E0
    // 80), surrogates (ED A0) and values above U+10FFFF (F4 90).
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return { false, 0, false };
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (at + i >= text.size())
            return { false, i, true };
        unsigned char const next = byte(at + i);
        unsigned char const lo = i == 1 ? low : 0x80;
        unsigned char const hi = i == 1 ? high : 0xBF;
        if (next < lo || next > hi)
            return { false, i, false };
    }
    return { true, need + 1, false };
}

}

std::optional<Utf8Fault> find_utf8_fault(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        auto const s = step(text, at);
        if (!s.ok)
            return Utf8Fault { at, s.length, s.truncated };
        at += s.length;
    }
    return std::nullopt;
}

std::string to_valid_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        auto const s = step(text, at);
        if (s.ok) {
            out.append(text.substr(at, s.length));
            at += s.length;
        } else {
            out.append("\xEF\xBF\xBD");
            // A byte that cannot lead has length 0 and must still be skipped, or the loop would
            // never end. E2 82 41 has length 2: one replacement, then "A" is read afresh.
            at += s.length == 0 ? 1 : s.length;
        }
    }
    return out;
}

}
