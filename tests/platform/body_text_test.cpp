// Reply bodies to text: undecodable bytes, whatever the charset, become replacement characters.

#include "platform/body_text.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::platform {
namespace {

TEST(BodyText, UndecodableBytesBecomeReplacementCharacters)
{
    struct Row {
        int line;
        std::string bytes;
        std::optional<std::string_view> content_type;
        std::string text;
    };
    Row const rows[] = {
        { __LINE__, "a\xFF" "b", std::nullopt, "a\uFFFDb" },
        { __LINE__, std::string("\xFF\xFE" "a\0\x3D\xD8", 6), std::nullopt, "a\uFFFD" },
        { __LINE__, "\x82\xA0", "text/plain; charset=shift_jis", "\u3042" },
        { __LINE__, "\xC4\xE3", "text/plain; charset=GBK", "\u4F60" },
        { __LINE__, "abc", "text/plain; charset=iso-2022-kr", "\uFFFD" },
        { __LINE__, "a\x80", "text/plain; charset=x-user-defined", "a\uF780" },
        { __LINE__, "caf\xE9", "text/plain; charset=caf\xE9", "caf\uFFFD" },
        // Above U+10FFFF, and the old 5-byte form: not UTF-8, whatever iconv says.
        { __LINE__, "a\xF4\x90\x80\x80", "text/plain; charset=utf-8", "a\uFFFD\uFFFD\uFFFD\uFFFD" },
        { __LINE__, "\xF8\x88\x80\x80\x80", std::nullopt, "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(decode_body_text(row.bytes, row.content_type), row.text);
    }
}

}
}
