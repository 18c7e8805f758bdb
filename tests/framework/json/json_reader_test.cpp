/*
 * Pins down which JSON the reader accepts, the exact wording of its errors, and what the writer
 * produces. The sample records list their fields in a tuple, which drives the object form, the
 * array form and the written output alike. read_value goes through an already parsed value, so its
 * errors carry no position and object members come in key order. read_raw works on the text
 * itself, so it also covers syntax, duplicate keys, and line and column. Tables of rows compare
 * each outcome with "ok" plus the value written back, or with the error text. The last test
 * repeats number reading under a locale with a decimal comma.
 */
#include "framework/json/reader.hpp"
#include "framework/json/writer.hpp"
#include "tests/support/read_rows.hpp"
#include "tests/support/temp_dir.hpp"

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace {

namespace json = ombrix::json;

// A record that exercises every presence rule, a nested record and a one-field record.
struct Inner {
    std::int64_t at {};

    // This name appears in error texts, as in "expected struct Inner with 1 element".
    static constexpr std::string_view record_name = "Inner";
    static constexpr auto fields() { return std::tuple { json::field("at", &Inner::at) }; }
};

// Shows the three ways a field can be absent. name is required. The optional limit and note become
// null when their key is missing. The defaulted tags and inner become empty lists when missing,
// yet still refuse an explicit null.
struct Probe {
    std::string name;
    std::optional<std::uint32_t> limit;
    std::vector<std::string> tags;
    std::optional<std::string> note;
    std::vector<Inner> inner;

    static constexpr std::string_view record_name = "Probe";
    static constexpr auto fields()
    {
        // The order of this tuple is the position of each field in the array form and the order in
        // which the writer puts them out, so moving an entry changes both.
        return std::tuple {
            json::field("name", &Probe::name),
            json::field("limit", &Probe::limit),
            json::field("tags", &Probe::tags, json::Presence::defaulted),
            json::field("note", &Probe::note),
            json::field("inner", &Probe::inner, json::Presence::defaulted),
        };
    }
};

// A record that grew after its array form of two was fixed.
struct Grown {
    std::string id;
    std::optional<std::int64_t> at;
    std::optional<std::string> added;
    std::vector<std::string> later;

    static constexpr std::string_view record_name = "Grown";
    static constexpr auto fields()
    {
        // Fields marked trailing are left out of the required array length: errors speak of 2
        // elements, arrays of 2, 3 or 4 are read, and a fifth element is refused. In the object
        // form they behave like any other field.
        return std::tuple {
            json::field("id", &Grown::id),
            json::field("at", &Grown::at),
            json::field("added", &Grown::added).trailing(),
            json::field("later", &Grown::later, json::Presence::defaulted).trailing(),
        };
    }
};

using ombrix::tests::expect_reads;
using ombrix::tests::read_raw;
using ombrix::tests::read_value;

TEST(JsonReader, ScalarKinds)
{
    // Each name is a pointer to one instance of the helper, so rows for different target types can
    // share a single table.
    auto const u32 = read_value<std::uint32_t>;
    auto const u64 = read_value<std::uint64_t>;
    auto const i64 = read_value<std::int64_t>;
    auto const text = read_value<std::string>;
    auto const boolean = read_value<bool>;
    // An optional only adds null to what its inner type takes; -7 is still refused with the inner
    // type's own message.
    auto const maybe = read_value<std::optional<std::uint32_t>>;
    auto const list = read_value<std::vector<std::string>>;
    // An integer outside the target's range is an "invalid value", and any other kind of JSON is
    // an "invalid type". Nothing is converted: 10.0 and 1e3 are whole but count as floating point,
    // "10" stays a string, and 1 is not true. Floating values are named in a normal form, so 1e3
    // is reported as 1000.0.
    expect_reads({
        { __LINE__, u32, "0", "ok 0" },
        { __LINE__, u32, "4294967295", "ok 4294967295" },
        { __LINE__, u32, "4294967296", "invalid value: integer `4294967296`, expected u32" },
        { __LINE__, u32, "-1", "invalid value: integer `-1`, expected u32" },
        { __LINE__, u32, "10.5", "invalid type: floating point `10.5`, expected u32" },
        { __LINE__, u32, "10.0", "invalid type: floating point `10.0`, expected u32" },
        { __LINE__, u32, "1e3", "invalid type: floating point `1000.0`, expected u32" },
        { __LINE__, u32, "\"10\"", "invalid type: string \"10\", expected u32" },
        { __LINE__, u32, "true", "invalid type: boolean `true`, expected u32" },
        { __LINE__, u32, "null", "invalid type: null, expected u32" },
        { __LINE__, u32, "[1]", "invalid type: sequence, expected u32" },
        { __LINE__, u32, "{}", "invalid type: map, expected u32" },
        { __LINE__, u64, "18446744073709551615", "ok 18446744073709551615" },
        { __LINE__, u64, "-1", "invalid value: integer `-1`, expected u64" },
        { __LINE__, i64, "-9223372036854775808", "ok -9223372036854775808" },
        { __LINE__, i64, "9223372036854775807", "ok 9223372036854775807" },
        { __LINE__, i64, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64" },
        { __LINE__, i64, "1.5", "invalid type: floating point `1.5`, expected i64" },
        { __LINE__, text, "\"\"", "ok \"\"" },
        { __LINE__, text, "5", "invalid type: integer `5`, expected a string" },
        { __LINE__, text, "null", "invalid type: null, expected a string" },
        { __LINE__, text, "false", "invalid type: boolean `false`, expected a string" },
        { __LINE__, boolean, "true", "ok true" },
        { __LINE__, boolean, "1", "invalid type: integer `1`, expected a boolean" },
        { __LINE__, boolean, "\"true\"", "invalid type: string \"true\", expected a boolean" },
        { __LINE__, maybe, "null", "ok null" },
        { __LINE__, maybe, "7", "ok 7" },
        { __LINE__, maybe, "-7", "invalid value: integer `-7`, expected u32" },
        { __LINE__, list, "[]", "ok []" },
        { __LINE__, list, "[\"a\",\"b\"]", "ok [\"a\",\"b\"]" },
        { __LINE__, list, "[\"a\",1]", "invalid type: integer `1`, expected a string" },
        { __LINE__, list, "null", "invalid type: null, expected a sequence" },
        { __LINE__, list, "\"a\"", "invalid type: string \"a\", expected a sequence" },
    });
}

TEST(JsonReader, RecordForms)
{
    auto const probe = read_value<Probe>;
    auto const inner = read_value<Inner>;
    // In its rows null fits the optional "added" but not the list "later", which may be cut off
    // yet not be null.
    auto const grown = read_value<Grown>;
    // The outcome when only name is given; several rows of both forms must end up with exactly
    // this.
    std::string const empty = "ok {\"name\":\"n\",\"limit\":null,\"tags\":[],\"note\":null,\"inner\":[]}";
    // For short arrays the reported length is the position of the first field that cannot be
    // filled. ["n",null] lacks tags at index 2, which defaults, and then note at index 3, which
    // does not, so the error says 3. With four elements only the defaulted inner is missing, and
    // the array is read. Elements are read before surplus ones are counted, so a wrong type in the
    // first element is reported ahead of an extra sixth.
    expect_reads({
        // Object form: exact keys, unknown and differently cased keys skipped.
        { __LINE__, probe, R"({"name":"n"})", empty },
        { __LINE__, probe, R"({"name":"n","limit":null,"note":null})", empty },
        { __LINE__, probe, R"({"name":"n","Limit":5,"extra":{"deep":[1,2]}})", empty },
        { __LINE__, probe, R"({"name":"n","limit":0,"tags":["t"],"note":"","inner":[{"at":-1},[2]]})",
            R"(ok {"name":"n","limit":0,"tags":["t"],"note":"","inner":[{"at":-1},{"at":2}]})" },
        { __LINE__, probe, R"({"Name":"n"})", "missing field `name`" },
        { __LINE__, probe, R"({})", "missing field `name`" },
        { __LINE__, probe, R"({"name":null})", "invalid type: null, expected a string" },
        { __LINE__, probe, R"({"name":"n","tags":null})", "invalid type: null, expected a sequence" },
        { __LINE__, probe, R"({"name":"n","inner":[{"at":1},{}]})", "missing field `at`" },
        { __LINE__, probe, R"({"name":"n","inner":[{"at":1},"x"]})", "invalid type: string \"x\", expected struct Inner" },
        // A parsed object is visited in key order: of two faults the smaller key is reported.
        { __LINE__, probe, R"({"note":1,"limit":"x"})", "invalid type: string \"x\", expected u32" },
        // Array form: by position; a defaulted field may be cut off only where nothing follows.
        { __LINE__, probe, R"(["n",null,[],null,[]])", empty },
        { __LINE__, probe, R"(["n",3,["a"],"x",[[9]]])", R"(ok {"name":"n","limit":3,"tags":["a"],"note":"x","inner":[{"at":9}]})" },
        { __LINE__, probe, R"([])", "invalid length 0, expected struct Probe with 5 elements" },
        { __LINE__, probe, R"(["n"])", "invalid length 1, expected struct Probe with 5 elements" },
        { __LINE__, probe, R"(["n",null])", "invalid length 3, expected struct Probe with 5 elements" },
        { __LINE__, probe, R"(["n",null,[],null])", empty },
        { __LINE__, probe, R"(["n",null,[],null,[],6])", "invalid length 6, expected fewer elements in array" },
        { __LINE__, probe, R"([1,null,[],null,[],6])", "invalid type: integer `1`, expected a string" },
        { __LINE__, inner, R"([])", "invalid length 0, expected struct Inner with 1 element" },
        // Trailing fields extend the array form and may be left out from any of them on.
        { __LINE__, grown, R"(["i",1])", R"(ok {"id":"i","at":1,"added":null,"later":[]})" },
        { __LINE__, grown, R"(["i",null,"a"])", R"(ok {"id":"i","at":null,"added":"a","later":[]})" },
        { __LINE__, grown, R"(["i",1,null,["x"]])", R"(ok {"id":"i","at":1,"added":null,"later":["x"]})" },
        { __LINE__, grown, R"(["i",1,5])", "invalid type: integer `5`, expected a string" },
        { __LINE__, grown, R"(["i",1,null,null])", "invalid type: null, expected a sequence" },
        { __LINE__, grown, R"(["i"])", "invalid length 1, expected struct Grown with 2 elements" },
        { __LINE__, grown, R"([])", "invalid length 0, expected struct Grown with 2 elements" },
        { __LINE__, grown, R"(["i",1,null,[],0])", "invalid length 5, expected fewer elements in array" },
        { __LINE__, grown, R"({"id":"i","later":["x"]})", R"(ok {"id":"i","at":null,"added":null,"later":["x"]})" },
        // Anything else names the record.
        { __LINE__, probe, R"("n")", "invalid type: string \"n\", expected struct Probe" },
        { __LINE__, probe, R"(null)", "invalid type: null, expected struct Probe" },
        { __LINE__, probe, R"(12)", "invalid type: integer `12`, expected struct Probe" },
        { __LINE__, probe, R"(false)", "invalid type: boolean `false`, expected struct Probe" },
    });
}

TEST(JsonReader, RawText)
{
    // Reading the text directly meets members in the order written. For {"note":1,"limit":"x"} the
    // fault is therefore in note, where the parsed form in the test above reports limit.
    auto const probe = read_raw<Probe>;
    // Takes any JSON value, for rows that are about the text and not about a record.
    auto const any = read_raw<std::optional<nlohmann::json>>;
    std::string const empty = "ok {\"name\":\"n\",\"limit\":null,\"tags\":[],\"note\":null,\"inner\":[]}";
    // The probe object around it is one level, so 127 arrays reach 128 in all, which is still
    // read. The member "x" is unknown to the record, but skipping it counts depth just the same.
    std::string deep_ok = std::string(127, '[') + std::string(127, ']');
    // One array more makes 129 levels. The text before the brackets is 16 characters long, so the
    // 128th bracket, where the limit is hit, stands at column 144.
    std::string too_deep = std::string(128, '[') + std::string(128, ']');
    // Columns count the characters consumed on the current line, so empty text fails at column 0,
    // and a wrong 1.0 after 20 characters is reported at its end, column 23. UTF-8 faults give a
    // byte index from 0 instead: 9 bytes precede the bad one. A sequence broken by another
    // character is "invalid", and one cut off by the end of the text is "incomplete". A repeated
    // key is a fault only for a field of the record; the unknown "x" may occur twice.
    expect_reads({
        { __LINE__, probe, " \t\r\n{\"name\":\"n\"}\n ", empty },
        { __LINE__, probe, R"({"name":"n"} {"name":"n"})", "trailing characters at line 1 column 14" },
        { __LINE__, probe, "{\"name\":\"n\"}\nx", "trailing characters at line 2 column 1" },
        { __LINE__, probe, R"({"name":"n","name":"n"})", "duplicate field `name` at line 1 column 18" },
        { __LINE__, probe, R"({"name":"n","x":1,"x":2})", empty },
        // Text order decides which fault is met first.
        { __LINE__, probe, R"({"note":1,"limit":"x"})", "invalid type: integer `1`, expected a string at line 1 column 9" },
        { __LINE__, probe, R"({"name":5,"name":"n"})", "invalid type: integer `5`, expected a string at line 1 column 9" },
        { __LINE__, probe, "{\n\"x\":1\n}", "missing field `name` at line 3 column 1" },
        { __LINE__, probe, R"(["n"])", "invalid length 1, expected struct Probe with 5 elements at line 1 column 5" },
        { __LINE__, probe, R"({"name":"n","limit":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 23" },
        { __LINE__, probe, R"({"name":"n","limit":99999999999999999999})",
            "invalid type: floating point `1e+20`, expected u32 at line 1 column 40" },
        { __LINE__, probe, R"({"name":"n","x":)" + deep_ok + "}", empty },
        { __LINE__, probe, R"({"name":"n","x":)" + too_deep + "}", "recursion limit exceeded at line 1 column 144" },
        // Syntax.
        { __LINE__, probe, "", "EOF while parsing a value at line 1 column 0" },
        { __LINE__, probe, "   ", "EOF while parsing a value at line 1 column 3" },
        { __LINE__, probe, R"({"name":"n")", "EOF while parsing an object at line 1 column 11" },
        { __LINE__, probe, R"({"name":"n)", "EOF while parsing a string at line 1 column 10" },
        { __LINE__, probe, R"({"name" "n"})", "expected `:` at line 1 column 9" },
        { __LINE__, probe, R"({"name":"n",})", "trailing comma at line 1 column 13" },
        { __LINE__, probe, R"({name:"n"})", "key must be a string at line 1 column 2" },
        { __LINE__, probe, R"({"name":"n" "x":1})", "expected `,` or `}` at line 1 column 13" },
        { __LINE__, probe, R"(["n",null,[] null])", "expected `,` or `]` at line 1 column 14" },
        { __LINE__, probe, R"({"name":'n'})", "expected value at line 1 column 9" },
        { __LINE__, probe, R"({"name":"\x"})", "invalid escape at line 1 column 11" },
        { __LINE__, probe, "{\"name\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11" },
        { __LINE__, probe, R"({"name":"n","limit":01})", "invalid number at line 1 column 22" },
        { __LINE__, probe, R"({"name":"n","limit":nul})", "expected ident at line 1 column 24" },
        { __LINE__, probe, "{\"name\":\"\xff\"}", "invalid utf-8 sequence of 1 bytes from index 9" },
        { __LINE__, probe, "{\"name\":\"\xe4\xb8\"}", "invalid utf-8 sequence of 2 bytes from index 9" },
        { __LINE__, probe, "{\"name\":\"\xe4\xb8", "incomplete utf-8 byte sequence from index 9" },
        // Escapes, surrogate pairs and any-value members.
        { __LINE__, probe, R"({"name":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
            "ok {\"name\":\"\\\"\\\\/\\b\\f\\n\\r\\t\xc3\xa9\xf0\x9f\x98\x80\",\"limit\":null,\"tags\":[],\"note\":null,\"inner\":[]}" },
        { __LINE__, probe, R"({"name":"\ud83d"})", "unexpected end of hex escape at line 1 column 15" },
        { __LINE__, probe, R"({"name":"\ude00"})", "lone trailing surrogate in hex escape at line 1 column 15" },
        { __LINE__, any, R"({"b":[1,-2,2.5,true,null],"a":"x"})", R"(ok {"a":"x","b":[1,-2,2.5,true,null]})" },
        { __LINE__, any, "null", "ok null" },
    });
}

TEST(JsonWriter, CompactEscapedAndNeverFailing)
{
    struct Row {
        int line;
        std::string text;
        std::string written;
    };
    // Control characters below 0x20 are escaped, in the short form where JSON has one, while 0x7f
    // and valid UTF-8 pass through unchanged. A cut-off sequence such as e4 b8 is one ill-formed
    // piece, but in ed a0 80 and c0 af no byte continues a valid start, so each byte is replaced
    // separately. The literal "a\xff" "b" is split because the b would otherwise be taken as
    // another hex digit.
    Row const rows[] = {
        { __LINE__, "", R"("")" },
        { __LINE__, "plain / solidus", R"("plain / solidus")" },
        { __LINE__, "q\"b\\", R"("q\"b\\")" },
        { __LINE__, "\b\t\n\f\r", R"("\b\t\n\f\r")" },
        { __LINE__, std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"" },
        { __LINE__, "\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80", "\"\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80\"" },
        // Each ill-formed piece becomes one U+FFFD.
        { __LINE__, "a\xff" "b", "\"a\xef\xbf\xbd" "b\"" },
        { __LINE__, "\xe4\xb8" "x", "\"\xef\xbf\xbdx\"" },
        { __LINE__, "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"" },
        { __LINE__, "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\"" },
        { __LINE__, "end\xf0\x9f\x98", "\"end\xef\xbf\xbd\"" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(json::to_json(row.text), row.written);
        // Whatever the writer produced must be readable, even where the input was not valid UTF-8.
        auto const back = json::read_text<std::string>(row.written);
        ASSERT_TRUE(back.has_value()) << back.error().message;
        // Compares the second writing and not the text read back, since replaced bytes do not
        // return to row.text; once replaced, the text must stay the same.
        EXPECT_EQ(json::to_json(*back), row.written);
    }
    // Uses the largest 32-bit value, an empty string inside a list and an empty optional, which is
    // written as null and not left out.
    Probe const probe { .name = "n", .limit = 4294967295u, .tags = { "a", "" }, .note = std::nullopt, .inner = { { -5 } } };
    EXPECT_EQ(json::to_json(probe), R"({"name":"n","limit":4294967295,"tags":["a",""],"note":null,"inner":[{"at":-5}]})");
    // An empty list has no first element to write, and must still give both brackets.
    EXPECT_EQ(json::to_json(std::vector<Inner> {}), "[]");
    EXPECT_EQ(json::to_json(std::vector<Inner> { { 1 }, { 2 } }), R"([{"at":1},{"at":2}])");
}

}

// A locale whose decimal point is a comma, built with localedef into a folder of its own,
// made the process's LC_NUMERIC for the test's lifetime (as the toolkit does from the
// environment).
class CommaLocale : public testing::Test {
protected:
    // The order matters: the definition has to be on disk before localedef reads it, and LOCPATH
    // has to point at the result before setlocale looks the name up.
    void SetUp() override
    {
        // The stream is a temporary, so it is closed and its contents are written out at the end
        // of this statement, before the command starts.
        std::ofstream(m_dir / "comma.def") << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n";
        // The result of the command is ignored on purpose, because the setlocale call below
        // decides whether a usable locale came out of it.
        auto const command = fmt::format("localedef -c -i '{0}/comma.def' '{0}/comma' >/dev/null 2>&1", m_dir.string());
        (void)std::system(command.c_str());
        ::setenv("LOCPATH", m_dir.c_str(), 1);
        // Without localedef or its inputs the test is skipped and does not fail; GTEST_SKIP also
        // leaves SetUp at this point.
        if (!std::setlocale(LC_NUMERIC, "comma"))
            GTEST_SKIP() << "localedef could not build a comma locale";
        // With a comma as decimal point, strtod stops at the "." and gives 2. If it gave 2.75 the
        // locale would have no effect, and the test would pass without showing anything.
        ASSERT_EQ(std::strtod("2.75", nullptr), 2.0) << "the locale should break strtod";
    }
    // The locale and the environment belong to the whole process, so leaving them changed would
    // affect tests that run later. GoogleTest calls this after a skipped SetUp as well.
    void TearDown() override
    {
        std::setlocale(LC_NUMERIC, "C");
        ::unsetenv("LOCPATH");
    }

private:
    // Must stay declared before m_dir, which is initialised from it; members are initialised in
    // the order of their declaration.
    ombrix::tests::TempDir m_temp { "ombrix-locale" };
    std::filesystem::path const m_dir = m_temp.path();
};

TEST_F(CommaLocale, RawTextNumbersAreReadWithAPoint)
{
    // Reads into a free JSON value, so floating point results can be compared; the sample records
    // have integer fields only.
    auto const any = read_raw<std::optional<nlohmann::json>>;
    // A value too large is a fault at the end of the number, while one too small becomes zero and
    // keeps its sign. The last two rows go past a 64-bit exponent once the digits are counted in:
    // 0.01 shifts -9223372036854775807 by two more places, below the smallest value. If that sum
    // wrapped round, the tiny number would look huge, and 22e9223372036854775807 would look tiny.
    expect_reads({
        { __LINE__, any, "[2.75,-0.5,1e3,1.5E-2]", "ok [2.75,-0.5,1000.0,0.015]" },
        { __LINE__, any, "1e400", "number out of range at line 1 column 5" },
        { __LINE__, any, "-1e400", "number out of range at line 1 column 6" },
        // Too small to hold is zero, not a fault.
        { __LINE__, any, "[1e-400,-2e-999999999999999999999]", "ok [0.0,-0.0]" },
        { __LINE__, any, "[123e-400,0.0000e5]", "ok [0.0,0.0]" },
        // Exponents at the edge of 64 bits keep their sign's meaning.
        { __LINE__, any, "22e9223372036854775807", "number out of range at line 1 column 22" },
        { __LINE__, any, "[0.01e-9223372036854775807]", "ok [0.0]" },
    });
}
