#pragma once
// A strict parser of JSON text that keeps what a record reader of raw text must see:
// members in text order with repeated keys, and where each value ends.

#include "platform/error.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::json {

struct Position {
    std::size_t line { 1 };
    std::size_t column { 0 };
};

// Objects and arrays deeper than this fail with "recursion limit exceeded".
inline constexpr std::size_t max_nesting = 128;

struct TextValue {
    enum class Type { null, boolean, integer, unsigned_integer, floating, string, array, object };
    struct Member;

    Type type { Type::null };
    bool boolean { false };
    std::int64_t integer { 0 };
    std::uint64_t unsigned_integer { 0 };
    double floating { 0 };
    std::string string {};
    // No brace initializers here: Member is incomplete until after the class, and Clang
    // reads an initializer of it at once.
    std::vector<TextValue> items;
    std::vector<Member> members;
    // The value's last character, where the reader reports a fault in it.
    Position end {};
};

struct TextValue::Member {
    std::string key;
    Position key_end;
    TextValue value;
};

// Exactly one JSON value, with JSON white space around it. Text that is not UTF-8 is
// refused before parsing. Faults read "<what> at line L column C".
Result<TextValue> parse_text(std::string_view text);

}

namespace ombrix::json {

// True when the JSON text opens more than limit objects and arrays inside each other. A
// scan without recursion, for text about to go to a parser whose values copy and print
// themselves recursively. Brackets inside strings do not count; the text need not be valid.
bool nesting_exceeds(std::string_view text, std::size_t limit = max_nesting);

// What a reader of the maker's server says of a reply that nests deeper than max_nesting.
inline constexpr std::string_view too_deep_text = "JSON nested deeper than 128 levels";
static_assert(max_nesting == 128);

}
