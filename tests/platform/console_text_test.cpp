// Console bytes to text: by validity, then the byte-order mark, then the Chinese code page.

#include "platform/console_text.hpp"

#include <gtest/gtest.h>
#include <string>

namespace ombrix::platform {
namespace {

using namespace std::string_literals;

constexpr char const* fffd = "\xEF\xBF\xBD";

TEST(ConsoleText, DecodesByValidityThenByteOrderMarkThenTheChineseCodePage)
{
    struct Row {
        int line;
        std::string bytes;
        std::string text;
    };
    Row const rows[] = {
        { __LINE__, "plain\r\nsecond", "plain\r\nsecond" },
        { __LINE__, "", "" },
        // Valid UTF-8 keeps its byte-order mark.
        { __LINE__, "\xEF\xBB\xBF" "abc", "\xEF\xBB\xBF" "abc" },
        { __LINE__, "\xEF\xBB\xBF" "a\xFF" "b", "a"s + fffd + "b" },
        { __LINE__, "\xFF\xFE" "E\0r\0r\0\n\0"s, "Err\n" },
        { __LINE__, "\xFE\xFF" "\0O\0K"s, "OK" },
        { __LINE__, "\xFF\xFE" "\x2D\x4E"s, "\xE4\xB8\xAD" }, // U+4E2D
        // A lone surrogate is one bad unit; an odd last byte is one more.
        { __LINE__, "\xFF\xFE" "\x00\xD8" "A\0"s, fffd + "A"s },
        { __LINE__, "\xFF\xFE" "A\0B"s, "A"s + fffd },
        { __LINE__, "\xB4\xED\xCE\xF3", "\xE9\x94\x99\xE8\xAF\xAF" }, // "错误" in GBK
        { __LINE__, "\xB4\xED\xFF" "x", "\xE9\x94\x99"s + fffd + "x" },
        { __LINE__, "\xC3\x28", fffd + "("s },
        // Above U+10FFFF and the old 5- and 6-byte forms are not UTF-8: after a mark, one
        // U+FFFD a byte; without one, the Chinese code page reads them.
        { __LINE__, "\xEF\xBB\xBF" "\xF4\x90\x80\x80", std::string(fffd) + fffd + fffd + fffd },
        { __LINE__, "\xEF\xBB\xBF" "\xF8\x88\x80\x80\x80" "a", std::string(fffd) + fffd + fffd + fffd + fffd + "a"s },
        { __LINE__, "\xEF\xBB\xBF" "\xFC\x84\x80\x80\x80\x80", std::string(fffd) + fffd + fffd + fffd + fffd + fffd },
        { __LINE__, "\xF4\x90\x80\x80", "\xE9\xAD\xAB"s + fffd + fffd }, // F4 90 is U+9B6B there
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(decode_console_bytes(row.bytes), row.text);
    }
}

}
}
