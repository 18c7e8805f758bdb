/*
 * Turns raw text into a TextValue tree that remembers where values and keys ended. parse_text
 * first rejects text that is not valid UTF-8, then a recursive descent parser reads one value and
 * refuses anything but white space after it. The container steps pass the nesting depth down and
 * stop past max_nesting, and a fault in the parser ends the whole parse with its line and column.
 * nesting_exceeds stands apart: it measures depth by scanning brackets, without building values.
 */
#include "framework/json/text.hpp"

#include "platform/hex.hpp"
#include "framework/json/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fmt/format.h>

namespace ombrix::json {

namespace {

// Whether a number token that from_chars found out of range is tiny rather than huge: the
// decimal exponent of its first significant digit is negative. Tiny numbers read as zero.
bool below_one(std::string_view token)
{
    if (token.starts_with('-'))
        token.remove_prefix(1);
    auto const exponent_at = token.find_first_of("eE");
    auto const mantissa = token.substr(0, exponent_at);
    auto const point = mantissa.find('.');
    auto const integer_digits = static_cast<std::int64_t>(point == std::string_view::npos ? mantissa.size() : point);
    std::int64_t significant = -1;
    std::int64_t index = 0;
    // Finds the first non-zero digit, counted without the point: in "0.05" the digits are 0, 0, 5,
    // so significant is 2 while integer_digits is 1.
    for (char const c : mantissa) {
        if (c == '.')
            continue;
        if (c != '0') {
            significant = index;
            break;
        }
        ++index;
    }
    std::int64_t exponent = 0;
    if (exponent_at != std::string_view::npos) {
        auto digits = token.substr(exponent_at + 1);
        bool const minus = digits.starts_with('-');
        if (digits.starts_with('-') || digits.starts_with('+'))
            digits.remove_prefix(1);
        // Only the exponent's sign matters past the length of any text, so it is clamped
        // well inside 64 bits, where the sum below cannot overflow.
        constexpr std::int64_t limit = INT64_MAX / 4;
        // Failure here means the exponent overflowed 64 bits, as the grammar has already made sure
        // of its digits.
        if (std::from_chars(digits.data(), digits.data() + digits.size(), exponent).ec != std::errc {})
            exponent = limit;
        exponent = std::min(exponent, limit);
        if (minus)
            exponent = -exponent;
    }
    // "1e-400" gives 1 - 0 - 1 - 400 = -400, so it is tiny; "1e400" gives 400, so it is huge. A
    // mantissa of zeros alone gives false.
    return significant >= 0 && integer_digits - significant - 1 + exponent < 0;
}

// A single cursor, m_at, moves forward through the text and never back. The text is viewed, not
// copied, so it must outlive the parser, while the strings in the result are copies of their own.
class Parser {
public:
    explicit Parser(std::string_view text)
        : m_text(text)
    {
        m_line_starts.push_back(0);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n')
                m_line_starts.push_back(i + 1);
        }
    }

    Result<TextValue> document()
    {
        skip_space();
        // A top-level value has depth 0, so the outermost bracket counts as level 1.
        auto value = TRY(parse_value(0));
        skip_space();
        if (m_at < m_text.size())
            return fail_here("trailing characters");
        return value;
    }

private:
    bool at_end() const { return m_at >= m_text.size(); }
    char peek() const { return m_text[m_at]; }

    // Position of the character at `index` (1-based column, as a person counts).
    Position position_of(std::size_t index) const
    {
        auto const next_line = std::upper_bound(m_line_starts.begin(), m_line_starts.end(), index);
        auto const line = static_cast<std::size_t>(next_line - m_line_starts.begin());
        return { line, index - m_line_starts[line - 1] + 1 };
    }

    std::unexpected<Error> fail_at(std::size_t index, std::string_view what) const
    {
        auto const p = position_of(index);
        return make_error(Code::invalid_argument, fmt::format("{} at line {} column {}", what, p.line, p.column));
    }

    // A fault at the next character, or at the last one when the text has ended.
    std::unexpected<Error> fail_here(std::string_view what) const
    {
        return fail_at(at_end() && m_at > 0 ? m_text.size() - 1 : m_at, what);
    }

    std::unexpected<Error> fail_eof(std::string_view what) const
    {
        // Empty text has no last character to point at, and size() - 1 would wrap round.
        if (m_text.empty())
            return make_error(Code::invalid_argument, fmt::format("{} at line 1 column 0", what));
        return fail_at(m_text.size() - 1, what);
    }

    Position last_position() const { return position_of(m_at == 0 ? 0 : m_at - 1); }

    void skip_space()
    {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++m_at;
    }

    // Each branch starts on the first character of the value and leaves the cursor just after its
    // last one, without skipping the space behind it.
    Result<TextValue> parse_value(std::size_t depth)
    {
        if (at_end())
            return fail_eof("EOF while parsing a value");
        switch (peek()) {
        case 'n':
            return parse_word("null", TextValue { .type = TextValue::Type::null });
        case 't':
            return parse_word("true", TextValue { .type = TextValue::Type::boolean, .boolean = true });
        case 'f':
            return parse_word("false", TextValue { .type = TextValue::Type::boolean, .boolean = false });
        case '"': {
            TextValue value { .type = TextValue::Type::string };
            value.string = TRY(parse_string());
            value.end = last_position();
            return value;
        }
        case '[':
            return parse_array(depth + 1);
        case '{':
            return parse_object(depth + 1);
        default:
            if (peek() == '-' || (peek() >= '0' && peek() <= '9'))
                return parse_number();
            return fail_here("expected value");
        }
    }

    Result<TextValue> parse_word(std::string_view word, TextValue value)
    {
        // "nul" ends early and reports the end of the text, "nulx" reports the x, and "nullx"
        // passes here and leaves the x to the caller.
        for (char const c : word) {
            if (at_end())
                return fail_eof("EOF while parsing a value");
            if (peek() != c)
                return fail_here("expected ident");
            ++m_at;
        }
        value.end = last_position();
        return value;
    }

    Result<TextValue> parse_number()
    {
        // The JSON grammar is checked by hand first, since from_chars alone would take forms that
        // JSON forbids, such as "01" or "1.".
        std::size_t const start = m_at;
        auto digits = [&] {
            std::size_t n = 0;
            while (!at_end() && peek() >= '0' && peek() <= '9') {
                ++m_at;
                ++n;
            }
            return n;
        };
        bool const negative = peek() == '-';
        if (negative)
            ++m_at;
        if (at_end())
            return fail_eof("EOF while parsing a value");
        // A leading zero must stand alone: in "01" the fault is placed at the 1.
        if (peek() == '0') {
            ++m_at;
            if (!at_end() && peek() >= '0' && peek() <= '9')
                return fail_here("invalid number");
        } else if (digits() == 0) {
            return fail_here("invalid number");
        }
        // Decided by form and not by value: 1.0 and 1e3 are floating, and an integer member will
        // refuse them.
        bool integral = true;
        if (!at_end() && peek() == '.') {
            integral = false;
            ++m_at;
            if (digits() == 0)
                return at_end() ? fail_eof("EOF while parsing a value") : fail_here("invalid number");
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            ++m_at;
            if (!at_end() && (peek() == '+' || peek() == '-'))
                ++m_at;
            if (digits() == 0)
                return at_end() ? fail_eof("EOF while parsing a value") : fail_here("invalid number");
        }
        std::string_view const token = m_text.substr(start, m_at - start);
        TextValue value;
        value.end = last_position();
        if (integral) {
            if (negative) {
                std::int64_t n = 0;
                auto const r = std::from_chars(token.data(), token.data() + token.size(), n);
                if (r.ec == std::errc {}) {
                    value.type = TextValue::Type::integer;
                    value.integer = n;
                    return value;
                }
            } else {
                // The unsigned type is used for every integer token without a minus, 0 included;
                // 18446744073709551616 is one past its maximum and becomes floating.
                std::uint64_t n = 0;
                auto const r = std::from_chars(token.data(), token.data() + token.size(), n);
                if (r.ec == std::errc {}) {
                    value.type = TextValue::Type::unsigned_integer;
                    value.unsigned_integer = n;
                    return value;
                }
            }
            // Integers beyond 64 bits are kept as floating point, like any large number.
        }
        // from_chars, not strtod: the toolkit sets LC_NUMERIC from the environment, and a
        // comma locale would read "2.75" as 2.
        double d = 0;
        auto const r = std::from_chars(token.data(), token.data() + token.size(), d);
        if (r.ec == std::errc::result_out_of_range) {
            // Out of range covers both ends, so the token itself must tell too large, a fault,
            // from too small, a zero that keeps its sign.
            if (!below_one(token))
                return fail_at(m_at - 1, "number out of range");
            d = negative ? -0.0 : 0.0;
        } else if (r.ec != std::errc {} || r.ptr != token.data() + token.size()) {
            return fail_at(start, "invalid number");
        }
        value.type = TextValue::Type::floating;
        value.floating = d;
        return value;
    }


    Result<unsigned> parse_hex4()
    {
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end())
                return fail_eof("EOF while parsing a string");
            int const d = platform::hex_value(peek());
            if (d < 0)
                return fail_here("invalid escape");
            // Each digit shifts the earlier ones up by four bits: "00e9" goes 0, 0, 14, 14 * 16 +
            // 9 = 233.
            code = code * 16 + static_cast<unsigned>(d);
            ++m_at;
        }
        return code;
    }

    // The lead byte takes the top bits and each following byte six more: 0xE9 becomes 0xC3 0xA9.
    // Surrogate codes must not reach this, as they have no UTF-8 form; parse_string turns them
    // away or joins them first.
    static void append_utf8(std::string& out, unsigned code)
    {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // At the opening quotation mark; leaves the position after the closing one.
    Result<std::string> parse_string()
    {
        ++m_at;
        std::string out;
        while (true) {
            if (at_end())
                return fail_eof("EOF while parsing a string");
            char const c = peek();
            if (c == '"') {
                ++m_at;
                return out;
            }
            // The cast matters where char is signed: bytes of 0x80 and above would be negative and
            // be taken for control characters.
            if (static_cast<unsigned char>(c) < 0x20)
                return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                out += c;
                ++m_at;
                continue;
            }
            ++m_at;
            if (at_end())
                return fail_eof("EOF while parsing a string");
            char const e = peek();
            ++m_at;
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned code = TRY(parse_hex4());
                if (code >= 0xDC00 && code <= 0xDFFF)
                    return fail_at(m_at - 1, "lone trailing surrogate in hex escape");
                if (code >= 0xD800 && code <= 0xDBFF) {
                    if (m_at + 1 >= m_text.size() || m_text[m_at] != '\\' || m_text[m_at + 1] != 'u')
                        return fail_at(m_at - 1, "unexpected end of hex escape");
                    m_at += 2;
                    unsigned const low = TRY(parse_hex4());
                    if (low < 0xDC00 || low > 0xDFFF)
                        return fail_at(m_at - 1, "lone leading surrogate in hex escape");
                    // Each half brings ten bits: for D83D and DE00, 0x10000 + (0x3D << 10) + 0x200
                    // = 0x1F600.
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, code);
                break;
            }
            default:
                return fail_at(m_at - 1, "invalid escape");
            }
        }
    }

    // The nesting check, the opening bracket and the space after it.
    Result<TextValue> open_container(TextValue::Type type, std::size_t depth, std::string_view eof_text)
    {
        // Checked before the bracket is consumed, so the fault points at it. The limit also bounds
        // the recursion and with it the stack.
        if (depth > max_nesting)
            return fail_here("recursion limit exceeded");
        ++m_at;
        TextValue value { .type = type };
        skip_space();
        // Callers may peek after this returns without another test, as there is at least one
        // character left.
        if (at_end())
            return fail_eof(eof_text);
        return value;
    }

    // Consumes the closing bracket when it is next, marking where the value ends.
    bool closes(TextValue& value, char close)
    {
        if (peek() != close)
            return false;
        ++m_at;
        value.end = last_position();
        return true;
    }

    // After an item: true at the closing bracket, false past a comma and its space.
    Result<bool> item_ends(TextValue& value, char close, std::string_view eof_text, std::string_view expected)
    {
        skip_space();
        if (at_end())
            return fail_eof(eof_text);
        if (closes(value, close))
            return true;
        if (peek() != ',')
            return fail_here(expected);
        ++m_at;
        // May reach the end of the text, so callers test again before they peek.
        skip_space();
        return false;
    }

    Result<TextValue> parse_array(std::size_t depth)
    {
        auto value = TRY(open_container(TextValue::Type::array, depth, "EOF while parsing a list"));
        if (closes(value, ']'))
            return value;
        while (true) {
            value.items.push_back(TRY(parse_value(depth)));
            bool const closed = TRY(item_ends(value, ']', "EOF while parsing a list", "expected `,` or `]`"));
            if (closed)
                return value;
            // Told apart here, since parse_value would call the bracket just "expected value".
            // Text that ends after the comma is left to parse_value.
            if (!at_end() && peek() == ']')
                return fail_here("trailing comma");
        }
    }

    Result<TextValue> parse_object(std::size_t depth)
    {
        auto value = TRY(open_container(TextValue::Type::object, depth, "EOF while parsing an object"));
        if (closes(value, '}'))
            return value;
        while (true) {
            if (at_end())
                return fail_eof("EOF while parsing an object");
            // A closing brace can only come here after a comma, as the empty object has already
            // returned.
            if (peek() != '"')
                return fail_here(peek() == '}' ? "trailing comma" : "key must be a string");
            TextValue::Member member;
            member.key = TRY(parse_string());
            // Kept so that read_record can place a duplicate field at its key.
            member.key_end = last_position();
            skip_space();
            if (at_end())
                return fail_eof("EOF while parsing an object");
            if (peek() != ':')
                return fail_here("expected `:`");
            ++m_at;
            skip_space();
            member.value = TRY(parse_value(depth));
            // Repeated keys are kept, because whether they are a fault depends on the record being
            // read.
            value.members.push_back(std::move(member));
            bool const closed = TRY(item_ends(value, '}', "EOF while parsing an object", "expected `,` or `}`"));
            if (closed)
                return value;
        }
    }

    std::string_view m_text;
    std::size_t m_at { 0 };
    std::vector<std::size_t> m_line_starts;
};

}

Result<TextValue> parse_text(std::string_view text)
{
    // Must come first: the parser copies string bytes without checking their encoding.
    if (auto const fault = find_utf8_fault(text))
        return make_error(Code::invalid_argument, describe(*fault));
    return Parser(text).document();
}

}

namespace ombrix::json {

// A plain scan that checks no grammar, so the brackets need not match in kind. A depth equal to
// limit is still within it: "[[1]]" exceeds a limit of 1 but not of 2.
bool nesting_exceeds(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (in_string) {
            // Skips the escaped character, so that an escaped quotation mark does not end the
            // string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth test in the condition keeps a stray closing bracket from wrapping the
            // unsigned count round.
            --depth;
        }
    }
    return false;
}

}
