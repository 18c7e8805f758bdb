/*
 * Checks split_lines on a table of texts, each split twice, once with BlankLines::keep and once
 * with BlankLines::drop.
 */
#include "platform/lines.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ombrix::platform;
using Lines = std::vector<std::string_view>;

TEST(Lines, SplitAtLineFeedsWithOrWithoutBlankLines)
{
    struct Row {
        int line;
        std::string_view text;
        Lines kept;
        Lines dropped;
    };
    // A line feed ends a line and does not begin another: "a\nb\n" gives two entries, a lone "\n"
    // one blank line, and an empty text none.
    Row const rows[] = {
        { __LINE__, "", {}, {} },
        { __LINE__, "one", { "one" }, { "one" } },
        { __LINE__, "a\nb\n", { "a", "b" }, { "a", "b" } },
        { __LINE__, "a\r\nb\r\n", { "a", "b" }, { "a", "b" } },
        { __LINE__, "a\n\n\r\nb", { "a", "", "", "b" }, { "a", "b" } },
        { __LINE__, "\n", { "" }, {} },
        // Only the carriage return right before a line feed belongs to the line end.
        { __LINE__, "a\rb\r\r\n", { "a\rb\r" }, { "a\rb\r" } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(split_lines(row.text, BlankLines::keep), row.kept);
        EXPECT_EQ(split_lines(row.text, BlankLines::drop), row.dropped);
    }
}

}
