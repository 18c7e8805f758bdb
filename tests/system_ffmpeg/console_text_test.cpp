// The first usable line of console output, the version token and the candidate rule.

#include "src/services/system_ffmpeg.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ombrix::services {
namespace {

using namespace std::string_literals;

// The expected result is the first line with visible text, trimmed at both ends, or an empty
// string when every line is blank.
TEST(ConsoleText, FirstLineThatIsNotBlank)
{
    struct Row {
        int line;
        std::string raw;
        std::string first;
    };
    // The fourth row needs the ideographic space trimmed too. The fifth is not valid UTF-8, yet
    // its expected text is. The last is UTF-16 with a byte order mark; its s suffix keeps the
    // embedded zero bytes, which would otherwise end the string.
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
    // In "version version 2" the second word is itself the token. With nothing after "version",
    // the trimmed line is returned whole.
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

// Both std::string and std::string_view are pushed, since callers may hold either.
TEST(ProbeCandidates, PushTrimsAndDropsBlanksAndRepeats)
{
    std::vector<std::string> list;
    push_probe_candidate(list, std::string_view("  /opt/ffmpeg\t"));
    push_probe_candidate(list, std::string("/opt/ffmpeg"));
    push_probe_candidate(list, std::string_view(" \xC2\xA0 "));
    push_probe_candidate(list, std::string("/opt/FFMPEG"));
    push_probe_candidate(list, std::string_view("ffmpeg"));
    // Of five pushes three remain, in order of first appearance: the repeat matches only after
    // trimming, the no-break space counts as blank, and case makes paths differ.
    EXPECT_THAT(list, testing::ElementsAre("/opt/ffmpeg", "/opt/FFMPEG", "ffmpeg"));
}

}
}
