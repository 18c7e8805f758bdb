/*
 * Runs one table through both the UTF-8 check and the repair, so each row ties the verdict on some
 * bytes to the text they become.
 */
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, ValidityAndReplacement)
{
    struct Row {
        int line;
        std::string bytes;
        bool valid;
        std::string replaced;
    };
    // A cut-off sequence such as `E8 A7` collapses into one U+FFFD, while `C0 AF` yields one for
    // each byte. The literal is split after `\xFF` because the hex escape would otherwise swallow
    // the `b`.
    Row const rows[] = {
        { __LINE__, "", true, "" },
        { __LINE__, "plain /tmp/a b", true, "plain /tmp/a b" },
        { __LINE__, "视频 🎬", true, "视频 🎬" },
        { __LINE__, "a\xFF" "b", false, "a\uFFFD" "b" },
        { __LINE__, "\xE8\xA7", false, "\uFFFD" },
        { __LINE__, "\xC0\xAF", false, "\uFFFD\uFFFD" },            // overlong '/'
        { __LINE__, "\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD" },  // a surrogate
        { __LINE__, "\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD" }, // above U+10FFFF
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(ombrix::platform::is_valid_utf8(row.bytes), row.valid);
        EXPECT_EQ(ombrix::platform::to_valid_utf8(row.bytes), row.replaced);
    }
}

}
