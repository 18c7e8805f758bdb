#include "platform/line_splitter.hpp"
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace ombrix::platform;

struct Shown {
    std::string text;
    Placement placement;

    bool operator==(Shown const&) const = default;
};

void PrintTo(Shown const& shown, std::ostream* out)
{
    *out << '"' << shown.text << '"' << (shown.placement == Placement::over ? " over" : " below");
}

std::vector<OutputLine> split(std::string_view bytes, std::size_t limit, std::size_t step)
{
    std::vector<OutputLine> lines;
    LineSplitter splitter(limit);
    auto const keep = [&](OutputLine line) { lines.push_back(std::move(line)); };
    for (std::size_t at = 0; at < bytes.size(); at += step)
        splitter.feed(bytes.substr(at, step), keep);
    splitter.end(keep);
    return lines;
}

std::vector<Shown> shown(std::vector<OutputLine> const& lines)
{
    std::vector<Shown> out;
    for (auto const& line : lines)
        out.push_back({ line.shown(), line.placement });
    return out;
}

// The rows as a terminal leaves them: a line drawn over takes the place of the one before.
std::vector<std::string> rows_of(std::vector<OutputLine> const& lines)
{
    std::vector<std::string> rows;
    for (auto const& line : lines) {
        if (line.placement == Placement::over && !rows.empty())
            rows.back() = line.shown();
        else
            rows.push_back(line.shown());
    }
    return rows;
}

constexpr auto below = Placement::below;
constexpr auto over = Placement::over;

TEST(LineSplitter, CarriageReturnsRedrawAndCutLinesKeepTheirEnd)
{
    struct Row {
        int line;
        std::size_t limit;
        std::string bytes;
        std::vector<Shown> expected;
    };
    Row const rows[] = {
        { __LINE__, 64, "a\nb\r\n\nc", { { "a", below }, { "b", below }, { "", below }, { "c", below } } },
        // FFmpeg's progress: each state as it comes, the next over the one before; the
        // line feed after the last state starts a new line.
        { __LINE__, 64, "frame=1\rframe=2\rframe=3\nnext\n",
            { { "frame=1", below }, { "frame=2", over }, { "frame=3", over }, { "next", below } } },
        { __LINE__, 64, "frame=1    \rframe=2    \r\ndone", { { "frame=1    ", below }, { "frame=2    ", over }, { "done", below } } },
        // An empty segment draws nothing; a leading carriage return draws over nothing.
        { __LINE__, 64, "a\r\r\rb\r", { { "a", below }, { "b", over } } },
        { __LINE__, 64, "x\n\rabc\n\r", { { "x", below }, { "abc", below } } },
        { __LINE__, 64, "\r\n\r\n", { { "", below }, { "", below } } },
        // A cut line keeps its start, three quarters of the limit, and its end.
        { __LINE__, 8, "abcdefghijkl\n", { { "abcdef [line cut: 4 more bytes dropped] kl", below } } },
        { __LINE__, 8, "abcdefgh\r\nabcdefghi\r", { { "abcdefgh", below }, { "abcdef [line cut: 1 more bytes dropped] hi", below } } },
        { __LINE__, 4, "abcdefghijkl", { { "abc [line cut: 8 more bytes dropped] l", below } } },
        { __LINE__, 2, "abcd", { { "ab [line cut: 2 more bytes dropped]", below } } },
        // Neither end keeps half a character ("é" is two bytes, the emoji four).
        { __LINE__, 8, "abcde\xC3\xA9xyz\xC3\xA9\n", { { "abcde [line cut: 5 more bytes dropped] \xC3\xA9", below } } },
        { __LINE__, 8, "ab\xF0\x9F\x98\x80\xF0\x9F\x98\x80xx\n", { { "ab\xF0\x9F\x98\x80 [line cut: 4 more bytes dropped] xx", below } } },
        // Bytes that are no UTF-8 are replaced, in either end.
        { __LINE__, 8, "\xFF" "bcdefghijk\xFE\n", { { "\xEF\xBF\xBD" "bcdef [line cut: 4 more bytes dropped] k\xEF\xBF\xBD", below } } },
        // The error after a long path: the reason stays.
        { __LINE__, 80, std::string(200, 'd') + "/out.mp4: File name too long\n",
            { { std::string(60, 'd') + " [line cut: 148 more bytes dropped] : File name too long", below } } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        for (std::size_t step = 1; step <= row.bytes.size(); ++step) {
            SCOPED_TRACE(step);
            ASSERT_EQ(shown(split(row.bytes, row.limit, step)), row.expected);
        }
    }
}

// What a terminal shows of text that fits: per line, its last segment that is not empty.
std::vector<std::string> terminal_rows(std::string_view bytes)
{
    std::vector<std::string> rows;
    while (!bytes.empty()) {
        auto const end = bytes.find('\n');
        auto line = bytes.substr(0, end);
        std::string last;
        for (std::size_t at = 0; at <= line.size();) {
            auto const cr = std::min(line.find('\r', at), line.size());
            if (cr > at)
                last = line.substr(at, cr - at);
            at = cr + 1;
        }
        if (end != std::string_view::npos || !last.empty())
            rows.push_back(last);
        if (end == std::string_view::npos)
            break;
        bytes.remove_prefix(end + 1);
    }
    return rows;
}

TEST(LineSplitter, GeneratedOutputAnyChunkingGivesATerminalsRowsWithinTheLimit)
{
    std::mt19937 random(57);
    std::string_view const pieces[] = { "a", "b", "\r", "\n", "\r\n", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF", " " };
    for (int round = 0; round < 3000; ++round) {
        std::string bytes;
        auto const count = random() % 40;
        for (std::size_t i = 0; i < count; ++i)
            bytes += pieces[random() % std::size(pieces)];
        std::size_t const limit = 1 + random() % 24;
        SCOPED_TRACE(testing::Message() << "limit " << limit << " bytes " << testing::PrintToString(bytes));
        auto const whole = split(bytes, limit, bytes.size() + 1);
        auto const pieces_read = split(bytes, limit, 1 + random() % 7);
        ASSERT_EQ(shown(whole), shown(pieces_read));
        for (auto const& line : whole) {
            ASSERT_EQ(line.text.find_first_of("\r\n"), std::string::npos);
            ASSERT_EQ(line.tail.find_first_of("\r\n"), std::string::npos);
            ASSERT_TRUE(is_valid_utf8(line.shown()));
            // Each kept byte is at most one replaced by three.
            ASSERT_LE(line.text.size() + line.tail.size(), 3 * limit);
            ASSERT_TRUE(line.dropped > 0 || line.tail.empty());
            ASSERT_FALSE(line.placement == Placement::over && line.text.empty() && line.dropped == 0);
        }
        if (bytes.find('\xFF') == std::string::npos)
            ASSERT_EQ(rows_of(split(bytes, 4096, 3)), terminal_rows(bytes));
    }
}

TEST(LineSplitter, ShortenedKeepsBothEndsOfWholeAndCutLines)
{
    struct Row {
        int line;
        OutputLine line_in;
        std::size_t limit;
        std::string expected;
    };
    Row const rows[] = {
        { __LINE__, { .text = "short" }, 8, "short" },
        { __LINE__, { .text = "abcdefghijkl" }, 8, "abcdef [line cut: 4 more bytes dropped] kl" },
        // A line cut before: its own count comes with the bytes cut now.
        { __LINE__, { .text = "abcdefgh", .dropped = 100, .tail = "wxyz" }, 8, "abcdef [line cut: 104 more bytes dropped] yz" },
        { __LINE__, { .text = "ab\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" }, 6, "ab\xC3\xA9 [line cut: 4 more bytes dropped] \xC3\xA9" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(shortened(row.line_in, row.limit).shown(), row.expected);
    }
}

}
