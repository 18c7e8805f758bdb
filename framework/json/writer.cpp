/*
 * Appends text to an output string as a quoted JSON string, replacing malformed UTF-8 before the
 * escaping loop runs.
 */
#include "framework/json/writer.hpp"

#include "framework/json/utf8.hpp"

namespace ombrix::json {

void write_string(std::string& out, std::string_view text)
{
    // Declared outside the if because text may view it until the loop ends.
    std::string repaired;
    if (!is_valid_utf8(text)) {
        repaired = to_valid_utf8(text);
        text = repaired;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char const c : text) {
        auto const byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

}
