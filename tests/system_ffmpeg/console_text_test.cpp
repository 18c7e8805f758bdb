// Console bytes to text, the first usable line, the version token and the candidate rule.

#include "platform/console_text.hpp"
#include "src/services/system_ffmpeg.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ombrix::services {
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
        EXPECT_EQ(platform::decode_console_bytes(row.bytes), row.text);
    }
}

TEST(ConsoleText, FirstLineThatIsNotBlank)
{
    struct Row {
        int line;
        std::string raw;
        std::string first;
    };
    Row const rows[] = {
        { __LINE__, "\n \t\r\n  Unknown option  \nlater", "Unknown option" },
        { __LINE__, "  \n\r\n\t", "" },
        { __LINE__, "no line feed", "no line feed" },
        { __LINE__, "\xE3\x80\x80" "wide space\xE3\x80\x80", "wide space" },
        { __LINE__, "\r\n\xB4\xED\xCE\xF3: \xD5\xD2\xB2\xBB\xB5\xBD\r\n", "\xE9\x94\x99\xE8\xAF\xAF: \xE6\x89\xBE\xE4\xB8\x8D\xE5\x88\xB0" },
        { __LINE__, "\xFF\xFE" " \0\n\0b\0a\0d\0\r\0\n\0"s, "bad" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(decode_console_output(row.raw), row.first);
    }
}

TEST(VersionToken, IsTheWordAfterVersionElseTheWholeLine)
{
    struct Row {
        int line;
        std::string text;
        std::string token;
    };
    Row const rows[] = {
        { __LINE__, "ffmpeg version 7.1.1 built with gcc", "7.1.1" },
        { __LINE__, "ffmpeg version 5.1.6-0+deb12u1 Copyright (c) 2000-2024", "5.1.6-0+deb12u1" },
        { __LINE__, "  ffmpeg\tversion\xE3\x80\x80n7.0  ", "n7.0" },
        // Only the exact lower-case word counts, and only its first occurrence.
        { __LINE__, "ffmpeg Version 6.0", "ffmpeg Version 6.0" },
        { __LINE__, "version version 2", "version" },
        { __LINE__, "  ffmpeg version  ", "ffmpeg version" },
        { __LINE__, "N-112233-gabc", "N-112233-gabc" },
        { __LINE__, "versions 1", "versions 1" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(parse_ffmpeg_version_token(row.text), row.token);
    }
}

TEST(ProbeCandidates, PushTrimsAndDropsBlanksAndRepeats)
{
    std::vector<std::string> list;
    push_probe_candidate(list, std::string_view("  /opt/ffmpeg\t"));
    push_probe_candidate(list, std::string("/opt/ffmpeg"));
    push_probe_candidate(list, std::string_view(" \xC2\xA0 "));
    push_probe_candidate(list, std::string("/opt/FFMPEG"));
    push_probe_candidate(list, std::string_view("ffmpeg"));
    EXPECT_THAT(list, testing::ElementsAre("/opt/ffmpeg", "/opt/FFMPEG", "ffmpeg"));
}

}
}
