/*
 * Checks how arguments sent by the page become typed dialog options, and how picked or dropped
 * files become paths. The option readers take JSON and return either a struct or an error whose
 * exact text is compared. The file tests feed URIs and raw names to the readers and expect names
 * that are not UTF-8 to be kept apart from usable paths.
 */
#include "framework/ipc/args.hpp"
#include "framework/plugins/dialogs.hpp"
#include "framework/webview/drag_drop.hpp"
#include <fmt/format.h>
#include <glib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ombrix {
namespace {

using nlohmann::json;

TEST(DialogOptions, ReadsTheOpenOptionsThePageSends)
{
    auto options = framework::read_open_options(json::parse(R"({"options": {
        "multiple": true, "directory": false, "defaultPath": "/home/u",
        "filters": [{"name": "Video", "extensions": ["mp4", "MKV"]}, {"name": "All", "extensions": ["*"]}]}})"));
    // The ASSERT ends the test before the lines below dereference a result that holds an error.
    ASSERT_TRUE(options) << options.error().message;
    EXPECT_TRUE(options->multiple);
    EXPECT_FALSE(options->directory);
    EXPECT_EQ(options->default_path, "/home/u");
    ASSERT_EQ(options->filters.size(), 2u);
    EXPECT_EQ(options->filters[0].name, "Video");
    // The extension keeps the case the page sent; case is dealt with only when a pattern is built
    // from it.
    EXPECT_THAT(options->filters[0].extensions, testing::ElementsAre("mp4", "MKV"));

    // A missing `options` key is no error: the reader answers with the defaults.
    auto none = framework::read_open_options(json::object());
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->multiple);
    EXPECT_TRUE(none->filters.empty());
}

TEST(DialogOptions, BadFieldsNameTheirKey)
{
    struct Row {
        int line;
        std::string args;
        std::string message;
    };
    // Faults deep inside the filters are still reported against `options`, the argument the
    // command received, and not against `filters` or its entries.
    std::vector<Row> const rows {
        { __LINE__, R"({"options": 3})", "invalid args `options` for command `open`: invalid type: integer `3`, expected a map" },
        { __LINE__, R"({"options": {"multiple": "yes"}})",
            "invalid args `options` for command `open`: invalid type: string \"yes\", expected a boolean" },
        { __LINE__, R"({"options": {"filters": [{"name": "x"}]}})",
            "invalid args `options` for command `open`: command open missing required key extensions" },
        { __LINE__, R"({"options": {"filters": [{"name": "x", "extensions": [1]}]}})",
            "invalid args `options` for command `open`: invalid type: integer `1`, expected a string" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto options = framework::read_open_options(json::parse(row.args));
        ASSERT_FALSE(options);
        EXPECT_EQ(options.error().message, row.message);
    }
}

TEST(DialogOptions, MessageAskAndConfirm)
{
    // The command name is more than text for errors: it also picks the buttons, OkCancel for
    // `confirm` and YesNo for `ask`.
    auto confirm = framework::read_message_options(json { { "message", "Delete?" }, { "kind", "warning" } }, "confirm");
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->message, "Delete?");
    EXPECT_EQ(confirm->kind, framework::MessageKind::Warning);
    EXPECT_EQ(confirm->buttons, framework::MessageButtons::OkCancel);
    EXPECT_EQ(framework::read_message_options(json { { "message", "?" } }, "ask")->buttons, framework::MessageButtons::YesNo);

    auto missing = framework::read_message_options(json::object(), "message");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "invalid args `message` for command `message`: command message missing required key message");
    auto kind = framework::read_message_options(json { { "message", "x" }, { "kind", "loud" } }, "message");
    ASSERT_FALSE(kind);
    // Only the start is compared, so the text after the rejected variant is left open.
    EXPECT_THAT(kind.error().message, testing::StartsWith("invalid args `kind` for command `message`: unknown variant `loud`"));
}

TEST(DialogOptions, ExtensionPatternsIgnoreCaseAndKeepGlobCharactersLiteral)
{
    // Each letter becomes a bracket with both cases and a digit stays as it is, so `mp4` gives
    // `[mM][pP]4`. A lone `*` passes through as the match-all pattern, but inside a longer
    // extension it is bracketed, and a glob reads `[*]` as a literal star.
    EXPECT_EQ(framework::extension_pattern("mp4"), "*.[mM][pP]4");
    EXPECT_EQ(framework::extension_pattern("*"), "*");
    EXPECT_EQ(framework::extension_pattern("a*"), "*.[aA][*]");
}

TEST(DragDrop, FileUrisBecomePaths)
{
    // The https entry is dropped without a trace: it lands neither in `paths` nor in `unreadable`,
    // which is for file names that cannot be decoded as text.
    auto const files = framework::files_from_uris({ "file:///tmp/a%20b/c.mp4", "https://example.test/x", "file:///tmp/%E2%82%AC.mkv" });
    EXPECT_THAT(files.paths, testing::ElementsAre("/tmp/a b/c.mp4", "/tmp/€.mkv"));
    EXPECT_THAT(files.unreadable, testing::IsEmpty());
}

// Every byte that cannot stand in UTF-8 (a lone continuation byte, a lead byte without its
// continuation, the bytes UTF-8 never uses) makes a name that is refused, and shown with U+FFFD
// in its place; every other character stays a path.
TEST(DragDrop, NamesThatAreNoUtf8AreSetApartAndShown)
{
    // The counter is an int because an 8-bit one would wrap from 0xFF to 0 and the loop would not
    // end.
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        SCOPED_TRACE(byte);
        auto const uri = fmt::format("file:///tmp/clip%{:02X}.mp4", byte);
        auto const files = framework::files_from_uris({ uri, "file:///tmp/ok.mp4" });
        // The good file dropped alongside is still delivered, so one bad name does not spoil the
        // drop.
        EXPECT_THAT(files.paths, testing::ElementsAre("/tmp/ok.mp4"));
        EXPECT_THAT(files.unreadable, testing::ElementsAre("/tmp/clip\uFFFD.mp4"));
    }
    // One character for each UTF-8 length, from one byte for `a` to four for U+1F3AC.
    for (char32_t c : { U'a', U'\u00E9', U'\u4E2D', U'\U0001F3AC' }) {
        g_autofree char* encoded = g_ucs4_to_utf8(reinterpret_cast<gunichar const*>(&c), 1, nullptr, nullptr, nullptr);
        // Passing false for the allow-UTF-8 argument escapes non-ASCII bytes too, so U+00E9
        // travels as `%C3%A9` and the reader has to reassemble it.
        g_autofree char* escaped = g_uri_escape_string(encoded, nullptr, false);
        auto const files = framework::files_from_uris({ fmt::format("file:///tmp/{}.mp4", escaped) });
        EXPECT_THAT(files.paths, testing::ElementsAre(fmt::format("/tmp/{}.mp4", encoded)));
        EXPECT_THAT(files.unreadable, testing::IsEmpty());
    }
}

// The chooser's names go through the drop's reader: a name that is no UTF-8 answers no path
// (as JSON it could not even be written) but says which, for single and multiple picks alike.
TEST(DialogAnswer, PickedNamesThatAreNoUtf8AreRefusedAsADropIs)
{
    EXPECT_EQ(framework::picked_answer({ "/tmp/a.mp4", "/tmp/\u4E2D.mp4" }, true), json({ "/tmp/a.mp4", "/tmp/\u4E2D.mp4" }));
    // A single pick answers with a bare string instead of a list, and an empty pick with null.
    EXPECT_EQ(framework::picked_answer({ "/tmp/dir" }, false), json("/tmp/dir"));
    EXPECT_EQ(framework::picked_answer({}, false), json(nullptr));
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        SCOPED_TRACE(byte);
        // The dot after the byte is no continuation byte, so even a valid lead byte stays
        // incomplete here.
        std::string const name = "/tmp/clip" + std::string(1, static_cast<char>(byte)) + ".mp4";
        for (bool multiple : { true, false }) {
            auto const answer = framework::picked_answer({ "/tmp/ok.mp4", name }, multiple);
            // One bad name replaces the whole answer: `/tmp/ok.mp4` is not returned, unlike in a
            // drop, where good paths survive.
            EXPECT_EQ(answer, json({ { "unreadable", { "/tmp/clip\uFFFD.mp4" } } }));
            // The JSON library throws when it dumps a string that is not UTF-8, so this shows the
            // raw byte did not slip through.
            EXPECT_NO_THROW(answer.dump());
        }
    }
}

TEST(ArgReader, NumbersAndLists)
{
    // `big` is above the limit of 65535 passed below, and `bad` is a list whose element is not a
    // string.
    json const args { { "n", 7 }, { "neg", -1 }, { "big", 70000 }, { "list", { "a", "b" } }, { "bad", { 1 } } };
    framework::ArgReader reader(args, "cmd");
    EXPECT_EQ(reader.unsigned_number("n", 65535).value(), 7u);
    EXPECT_EQ(reader.unsigned_number("neg", 65535).error().message, "invalid args `neg` for command `cmd`: invalid value: integer `-1`, expected an integer from 0 to 65535");
    EXPECT_FALSE(reader.unsigned_number("big", 65535));
    EXPECT_EQ(reader.unsigned_number("none", 65535).error().message, "invalid args `none` for command `cmd`: command cmd missing required key none");
    EXPECT_THAT(reader.strings("list").value(), testing::ElementsAre("a", "b"));
    EXPECT_FALSE(reader.strings("bad"));
    // Absence is a success here: `value()` does not throw, and the optional inside it is empty.
    EXPECT_FALSE(reader.optional_string("none").value());
}

}
}
