/*
 * Checks the reader that splits a channel message into a key, a command and its arguments. The
 * text is the key, a space and a JSON object with the command under "c" and the arguments under
 * "a". A refused message comes back as an error text, with a separate wording for nesting that
 * goes too deep.
 */
#include "framework/ipc/channel_message.hpp"

#include <gtest/gtest.h>

namespace ombrix::framework {
namespace {

// Builds depth arrays inside each other: a depth of 2 gives "[[]]".
std::string nested(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ChannelMessage, ReadsTheKeyAndTheRequest)
{
    auto read = read_channel_message(R"(key {"c":"plugin:event|emit","a":{"event":"x","payload":[1]}})");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->key, "key");
    EXPECT_EQ(read->command, "plugin:event|emit");
    EXPECT_EQ(read->args, nlohmann::json::parse(R"({"event":"x","payload":[1]})"));

    // A member named like the key is part of the request, never the key.
    auto without_args = read_channel_message(R"(key {"k":"other","c":"a\u0000b","a":null})");
    ASSERT_TRUE(without_args);
    EXPECT_EQ(without_args->key, "key");
    // The length is passed because a plain literal would end at the NUL. The following check shows
    // that null arguments are read as an empty object.
    EXPECT_EQ(without_args->command, std::string("a\0b", 3));
    EXPECT_EQ(without_args->args, nlohmann::json::object());
}

TEST(ChannelMessage, RefusesOtherFormsAndDeepNesting)
{
    // Far beyond the limit, so the reader has to give up early with an error and not recurse 70000
    // levels down.
    auto const deep_payload = R"(key {"c":"plugin:event|emit","a":{"event":"x","payload":)" + nested(70000) + "}}";
    // 126 levels inside the message's own two are the deepest a payload gets.
    auto const deepest = R"(key {"c":"c","a":{"p":)" + nested(126) + "}}";
    // The message object and "a" take two levels, so 127 more make 129, one past the 128 that the
    // row with 126 reaches.
    auto const too_deep = R"(key {"c":"c","a":{"p":)" + nested(127) + "}}";
    // Brackets inside strings, escaped quotes included, are text.
    auto const in_strings = R"(key {"c":"c","a":{"p":"\")" + std::string(200, '[') + R"("}})";
    struct Row {
        int line;
        std::string text;
        std::string error; // empty: read
    };
    Row const rows[] = {
        { __LINE__, deep_payload, "malformed message: recursion limit exceeded" },
        { __LINE__, too_deep, "malformed message: recursion limit exceeded" },
        { __LINE__, deepest, "" },
        { __LINE__, in_strings, "" },
        { __LINE__, R"(key [{"c":"c"}])", "malformed message" },
        { __LINE__, R"(key {"a":{}})", "malformed message" },
        { __LINE__, R"(key {"c":1})", "malformed message" },
        { __LINE__, R"(key {"c":"c")", "malformed message" },
        { __LINE__, R"({"c":"c"})", "malformed message" },
        { __LINE__, "", "malformed message" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto read = read_channel_message(row.text);
        // If a message expected to fail is read after all, "read" is compared in place of an
        // error, since a successful result has none to ask for.
        if (row.error.empty())
            EXPECT_TRUE(read) << read.error().message;
        else
            EXPECT_EQ(read ? std::string("read") : read.error().message, row.error);
    }
}

}
}
