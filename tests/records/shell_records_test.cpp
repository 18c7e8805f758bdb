/*
 * Checks how two records are read from JSON, down to the exact fault messages, and how one of them
 * is written back. SingleInstancePayload is read from raw text, so its faults carry a line and
 * column or a byte index. ClientLogInput is read from an already parsed value, so its faults have
 * no position. Both accept an object or an array with the fields in order. Tables of cases drive
 * the reading tests, each entry traced by its own line number.
 */
#include "src/records/shell_records.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace {

using ombrix::records::ClientLogInput;
using ombrix::records::SingleInstancePayload;
namespace json = ombrix::json;

// Unknown keys are skipped, even repeated ones, but a repeated `args` is a fault. Key names are
// case-sensitive: "Args" counts as unknown, so `args` is reported missing. The written form puts
// args first whatever the order read.
TEST(SingleInstancePayload, ReadsOnlyOnePayload)
{
    struct Row {
        int line;
        std::string text;
        std::string outcome; // the payload written back, or the fault
    };
    // Columns count from 1 and name the last character read: in `{"args":["a"]}` the missing `cwd`
    // is noticed at the closing brace, character 14. The UTF-8 fault counts bytes from 0 instead,
    // so the stray byte after `"cwd":"` is at index 18.
    Row const rows[] = {
        { __LINE__, R"({"args":[],"cwd":""})", R"({"args":[],"cwd":""})" },
        { __LINE__, "\r\n {\"cwd\":\"/w\",\"args\":[\"/bin/o\",\"ombrix://cb?code=1\"]} \n\t",
            R"({"args":["/bin/o","ombrix://cb?code=1"],"cwd":"/w"})" },
        { __LINE__, R"({"args":["a"],"cwd":"","extra":{"x":[null]},"extra":1})", R"({"args":["a"],"cwd":""})" },
        { __LINE__, R"([["a"],"/w"])", R"({"args":["a"],"cwd":"/w"})" },
        { __LINE__, R"({"args":["a"]})", "missing field `cwd` at line 1 column 14" },
        { __LINE__, R"({})", "missing field `args` at line 1 column 2" },
        { __LINE__, R"({"args":["a"],"cwd":null})", "invalid type: null, expected a string at line 1 column 24" },
        { __LINE__, R"({"args":["a",1],"cwd":""})", "invalid type: integer `1`, expected a string at line 1 column 14" },
        { __LINE__, R"({"args":[],"args":[],"cwd":""})", "duplicate field `args` at line 1 column 17" },
        { __LINE__, R"({"Args":[],"cwd":""})", "missing field `args` at line 1 column 20" },
        { __LINE__, R"({"args":[],"cwd":""}{"args":[],"cwd":""})", "trailing characters at line 1 column 21" },
        { __LINE__, R"({"args":[],"cwd":"")", "EOF while parsing an object at line 1 column 19" },
        { __LINE__, R"([["a"]])", "invalid length 1, expected struct SingleInstancePayload with 2 elements at line 1 column 7" },
        { __LINE__, R"([["a"],"/w",""])", "invalid length 3, expected fewer elements in array at line 1 column 15" },
        { __LINE__, R"("args")", "invalid type: string \"args\", expected struct SingleInstancePayload at line 1 column 6" },
        { __LINE__, "{\"args\":[],\"cwd\":\"\xc3\"}", "invalid utf-8 sequence of 1 bytes from index 18" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const read = SingleInstancePayload::deserialize(row.text);
        // One string stands for both outcomes, so a case expecting a fault also fails if the text
        // is read, and the other way round.
        EXPECT_EQ(read ? read->serialize() : read.error().message, row.outcome);
    }
}

TEST(SingleInstancePayload, WrittenFormRoundTrips)
{
    SingleInstancePayload const payload {
        .args = { "/opt/o mbrix", "--x=\"q\"\\", "line\nbreak\x01", "\xe4\xb8\xad\xe6\x96\x87" },
        .cwd = "C:\\w",
    };
    std::string const text = payload.serialize();
    EXPECT_EQ(text, "{\"args\":[\"/opt/o mbrix\",\"--x=\\\"q\\\"\\\\\",\"line\\nbreak\\u0001\",\"\xe4\xb8\xad\xe6\x96\x87\"],"
                    "\"cwd\":\"C:\\\\w\"}");
    EXPECT_EQ(SingleInstancePayload::deserialize(text).value(), payload);
}

TEST(ClientLogInput, Reading)
{
    // These texts must be well-formed JSON, since nlohmann's parse throws on others before the
    // record is reached.
    struct Row {
        int line;
        std::string value;
        std::string fault; // empty: read
    };
    // 18446744073709551615 lies past the signed 64-bit range, so a timestamp read through a signed
    // integer would fail this case.
    std::string const max = std::to_string(std::numeric_limits<std::uint64_t>::max());
    // A number with an exponent is floating point even when whole: 1e3 is refused as `1000.0`. In
    // array form all seven places must be filled, with null for an absent optional field; six or
    // eight elements are refused.
    Row const rows[] = {
        { __LINE__, R"({"level":"ERROR","category":"js","message":"m"})", "" },
        { __LINE__, R"({"level":"w","category":"c","message":"m","timestamp":0})", "" },
        { __LINE__, R"({"level":"w","category":"c","message":"m","timestamp":)" + max + "}", "" },
        { __LINE__, R"({"level":"w","category":"c","message":"m","timestamp":-1})",
            "invalid value: integer `-1`, expected u64" },
        { __LINE__, R"({"level":"w","category":"c","message":"m","timestamp":1.5})",
            "invalid type: floating point `1.5`, expected u64" },
        { __LINE__, R"({"level":"w","category":"c","message":"m","timestamp":1e3})",
            "invalid type: floating point `1000.0`, expected u64" },
        { __LINE__, R"({"level":"w","category":"c","message":"m","timestamp":"5"})",
            "invalid type: string \"5\", expected u64" },
        { __LINE__, R"({"level":"w","category":"c","message":"m","stack":5})", "invalid type: integer `5`, expected a string" },
        { __LINE__, R"({"level":"w","category":"c"})", "missing field `message`" },
        { __LINE__, R"({"message":"m"})", "missing field `level`" },
        { __LINE__, R"({"level":"w","message":"m","Category":"c"})", "missing field `category`" },
        { __LINE__, R"({"level":"w","category":null,"message":"m"})", "invalid type: null, expected a string" },
        { __LINE__, R"(["w","c","m",null,null,null,null])", "" },
        { __LINE__, R"(["w","c","m",null,null,null])", "invalid length 6, expected struct ClientLogInput with 7 elements" },
        { __LINE__, R"(["w","c","m",null,null,null,null,null])", "invalid length 8, expected fewer elements in array" },
        { __LINE__, R"("w")", "invalid type: string \"w\", expected struct ClientLogInput" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const read = json::read<ClientLogInput>(nlohmann::json::parse(row.value));
        // A successful read gives an empty string, which matches the empty fault of the cases that
        // are to be read.
        EXPECT_EQ(read ? std::string() : read.error().message, row.fault);
    }

    // With every field present, the level keeps its case and an empty url stays a present, empty
    // text.
    auto const full = json::read<ClientLogInput>(nlohmann::json::parse(
        R"({"level":"Warn","category":"resource","message":"m","stack":"s","url":"","meta":{"src":"x"},"timestamp":7})"));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->level, "Warn");
    EXPECT_EQ(full->url, "");
    EXPECT_EQ(full->meta, nlohmann::json::parse(R"({"src":"x"})"));
    EXPECT_EQ(full->timestamp, 7u);

    // Any value but null is a present meta, however empty.
    for (std::string meta : { "0", "false", "\"\"", "[]", "{}" }) {
        SCOPED_TRACE(meta);
        auto const read = json::read<ClientLogInput>(
            nlohmann::json::parse(R"({"level":"w","category":"c","message":"m","meta":)" + meta + "}"));
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->meta, nlohmann::json::parse(meta));
    }
    // A null meta reads as absent, just like stack and timestamp, whose keys are left out here.
    auto const no_meta = json::read<ClientLogInput>(nlohmann::json::parse(R"({"level":"w","category":"c","message":"m","meta":null})"));
    ASSERT_TRUE(no_meta.has_value());
    EXPECT_FALSE(no_meta->meta.has_value());
    EXPECT_FALSE(no_meta->stack.has_value());
    EXPECT_FALSE(no_meta->timestamp.has_value());
}

}
