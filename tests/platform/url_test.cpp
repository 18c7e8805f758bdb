/*
 * Checks two functions that take URL text apart, each against a table: percent decoding under its
 * two policies for malformed escapes, and extraction of the scheme. Each row carries its own
 * `__LINE__`, so a failed comparison points at the row rather than at the loop.
 */
#include "platform/url.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ombrix::platform;

TEST(Url, PercentDecodingKeepsOrRefusesBadEscapes)
{
    struct Row {
        int line;
        std::string_view text;
        std::optional<std::string> kept;
        std::optional<std::string> strict;
    };
    // Under `keep` a malformed `%` stays as text and decoding resumes right after it: `%%41` keeps
    // the first `%` and turns `%41` into `A`. Under `fail` one bad escape voids the whole result.
    Row const rows[] = {
        { __LINE__, "a%20b%2fc%2F", "a b/c/", "a b/c/" },
        { __LINE__, "%E2%82%AC", "\xE2\x82\xAC", "\xE2\x82\xAC" },
        { __LINE__, "100%", "100%", std::nullopt },
        { __LINE__, "%4", "%4", std::nullopt },
        { __LINE__, "%zz1", "%zz1", std::nullopt },
        { __LINE__, "%%41", "%A", std::nullopt },
        { __LINE__, "", "", "" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(percent_decode(row.text, BadEscape::keep), row.kept);
        EXPECT_EQ(percent_decode(row.text, BadEscape::fail), row.strict);
    }
}

TEST(Url, SchemeIsALetterThenSchemeCharactersInLowerCase)
{
    struct Row {
        int line;
        std::string_view url;
        std::optional<std::string> scheme;
    };
    Row const rows[] = {
        { __LINE__, "HTTPS://x", "https" },
        { __LINE__, "ombrix://auth", "ombrix" },
        { __LINE__, "a+b-c.d:rest", "a+b-c.d" },
        { __LINE__, "mailto:", "mailto" },
        { __LINE__, "1http://x", std::nullopt },
        { __LINE__, ":x", std::nullopt },
        { __LINE__, "no colon", std::nullopt },
        { __LINE__, "ht tp://x", std::nullopt },
        { __LINE__, "C\xC3\xA9:x", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(url_scheme(row.url), row.scheme);
    }
}

}
