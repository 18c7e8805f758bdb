#pragma once
// UTF-8 checks: the one validator every layer uses, from console text to JSON and rows.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::platform {

// Where the first ill-formed sequence starts and how many bytes of it were well-formed
// before it broke (0 for a byte that can never start a sequence). None when valid.
struct Utf8Fault {
    std::size_t index { 0 };
    std::size_t valid_prefix { 0 };
    bool truncated { false }; // the text ended inside a sequence that was well-formed so far
};

std::optional<Utf8Fault> find_utf8_fault(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return !find_utf8_fault(text).has_value(); }

// Replaces each maximal ill-formed subpart with U+FFFD, so writers never fail on bad bytes.
std::string to_valid_utf8(std::string_view text);

}
