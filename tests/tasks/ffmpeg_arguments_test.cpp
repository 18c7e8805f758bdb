/*
 * Checks how an FFmpeg argument list is sorted into inputs, outputs, files named by options, names
 * made by the clock and plain option values. Single words go straight to the task functions, while
 * whole argument lists pass through roles_of, which parses them and flattens the groups so a row
 * can compare plain lists. Those comparisons are ordered, so an expected list must follow the
 * order in which roles_of appends. Some tests take their rows from JSON under OMBRIX_SOURCE_DIR
 * and so need the source tree when they run.
 */
#include "src/task/command.hpp"
#include "src/task/ffmpeg_arguments.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <random>
#include <unistd.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace {

using namespace ombrix;
using ::testing::ElementsAreArray;

// The parsed groups read back as flat lists, in the order FFmpeg meets them.
struct Roles {
    // clock_names mixes an output's own files with segment names given by its options, so one list
    // can hold "b.m3u8" and then "%s.ts".
    std::vector<std::string> inputs, outputs, option_files, clock_names, option_values;
};

// Flattening drops which output a file belonged to; with several outputs, only the order of the
// names still tells them apart.
Roles roles_of(std::vector<std::string> const& args)
{
    auto const command = task::parse(args);
    Roles roles;
    for (auto const& input : command.inputs)
        roles.inputs.push_back(input.word);
    for (auto const& output : command.outputs) {
        roles.outputs.insert(roles.outputs.end(), output.files.begin(), output.files.end());
        roles.option_files.insert(roles.option_files.end(), output.option_files.begin(), output.option_files.end());
        roles.clock_names.insert(roles.clock_names.end(), output.clock_files.begin(), output.clock_files.end());
    }
    // Global files come after the option files of all outputs, wherever they stood on the command
    // line.
    roles.option_files.insert(roles.option_files.end(), command.global_files.begin(), command.global_files.end());
    roles.option_values = command.option_values;
    return roles;
}

TEST(FfmpegArguments, OptionsTakeAValueUnlessFfmpegReadsThemAlone)
{
    struct Row {
        // Holds the row's own __LINE__, which SCOPED_TRACE prints, so a failure inside the loop
        // points at the row and not at the shared EXPECT.
        int line;
        std::string_view token;
        bool takes_value;
    };
    Row const rows[] = {
        // The page's first twelve.
        { __LINE__, "-y", false }, { __LINE__, "-n", false }, { __LINE__, "-vn", false }, { __LINE__, "-an", false },
        { __LINE__, "-sn", false }, { __LINE__, "-dn", false }, { __LINE__, "-shortest", false },
        { __LINE__, "-hide_banner", false }, { __LINE__, "-nostdin", false }, { __LINE__, "-stats", false },
        { __LINE__, "-copyts", false }, { __LINE__, "-re", false },
        // Boolean options, their "no" forms and the listings, as Debian's FFmpeg reads them.
        { __LINE__, "-benchmark", false }, { __LINE__, "-nostats", false }, { __LINE__, "-noautorotate", false },
        { __LINE__, "-xerror", false }, { __LINE__, "-report", false }, { __LINE__, "-version", false },
        { __LINE__, "-encoders", false },
        // A stream specifier is not part of the name.
        { __LINE__, "-copyinkf:v:0", false }, { __LINE__, "-c:v", true },
        { __LINE__, "-autorotate", true }, { __LINE__, "-h", true }, { __LINE__, "-sources", true },
        { __LINE__, "-i", true }, { __LINE__, "-crf", true }, { __LINE__, "-", false }, { __LINE__, "out.mp4", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(task::takes_value(row.token), row.takes_value);
    }
}

TEST(FfmpegArguments, TheRunnerReadsThePagesList)
{
    std::ifstream file(OMBRIX_SOURCE_DIR "/web/src/lib/ffmpegValuelessOptions.json");
    auto const list = nlohmann::json::parse(file);
    // A loop over an empty or cut-down list would pass without checking much, so the size is
    // asserted first.
    ASSERT_GT(list.size(), 12u);
    for (auto const& option : list) {
        SCOPED_TRACE(option.get<std::string>());
        // Checks one direction only: each name in the page's list must be valueless for the
        // runner, but a name known to the runner alone goes unnoticed here.
        EXPECT_TRUE(task::is_valueless_option(option.get<std::string>()));
    }
}

TEST(FfmpegArguments, WordsByRole)
{
    using Words = std::vector<std::string>;
    struct Row {
        int line;
        Words args;
        Words inputs, outputs, option_values;
    };
    // In the "-itsoffset" row the option swallows "-i" as its value, which leaves "x.mp4" with no
    // option before it and so makes it an output. "v.mp4" is expected both as input and as output,
    // since a word keeps each role it has.
    Row const rows[] = {
        { __LINE__, { "-benchmark", "-i", "in.mp4", "-c:v", "libx264", "out.mp4" }, { "in.mp4" }, { "out.mp4" }, { "libx264" } },
        // Formats and graphs are read as such, not as values that may name a file.
        { __LINE__, { "-nostats", "-i", "in.mp3", "-filter_complex", "ebur128", "-f", "null", "-" }, { "in.mp3" }, {}, {} },
        { __LINE__, { "-y", "-i", "v.mp4", "-map", "0:a", "a.m4a", "-t", "0.5", "v.mp4", "b.mp4" }, { "v.mp4" },
            { "a.m4a", "v.mp4", "b.mp4" }, { "0:a", "0.5" } },
        // A value is the next word, whatever it looks like; a last option has none.
        { __LINE__, { "-itsoffset", "-i", "x.mp4", "-progress" }, {}, { "x.mp4" }, { "-i" } },
        { __LINE__, { "-pass", "1", "-f", "rawvideo", "/dev/null" }, {}, { "/dev/null" }, { "1" } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const roles = roles_of(row.args);
        // An empty expected list is a check too: it fails if the parser puts any word in that
        // role.
        EXPECT_THAT(roles.inputs, ElementsAreArray(row.inputs));
        EXPECT_THAT(roles.outputs, ElementsAreArray(row.outputs));
        EXPECT_THAT(roles.option_values, ElementsAreArray(row.option_values));
    }
}

}

namespace {

// The page's test reads the same rows: page and runner read a word one way.
nlohmann::json const& vectors()
{
    // Parsed once, on the first call, and then shared by later calls. The value is const, so
    // looking up a missing key inserts nothing and is invalid: the fixture must hold each key the
    // test asks for.
    static auto const value = [] {
        std::ifstream file(OMBRIX_SOURCE_DIR "/tests/fixtures/output_words.json");
        return nlohmann::json::parse(file);
    }();
    return value;
}

TEST(FfmpegArguments, OutputWordsReadAsThePageReadsThem)
{
    ASSERT_GT(vectors()["outputs"].size(), 20u);
    for (auto const& row : vectors()["outputs"]) {
        SCOPED_TRACE(row["word"].get<std::string>());
        // A row may leave out "format", and the word is then read with an empty one.
        EXPECT_EQ(task::output_files(row["word"].get<std::string>(), row.value("format", "")),
            row["files"].get<std::vector<std::string>>());
    }
    for (auto const& row : vectors()["options"]) {
        SCOPED_TRACE(row["option"].get<std::string>() + " " + row["value"].get<std::string>());
        EXPECT_EQ(task::option_files(row["option"].get<std::string>(), row["value"].get<std::string>()),
            row["files"].get<std::vector<std::string>>());
    }
    // The format a word is written by comes from the words before it ("-f fifo -fifo_format tee").
    for (auto const& row : vectors()["commandOutputs"]) {
        SCOPED_TRACE(row["args"].dump());
        // Only the outputs are compared, so a row says nothing about the other roles its words
        // take.
        EXPECT_EQ(roles_of(row["args"].get<std::vector<std::string>>()).outputs,
            row["outputs"].get<std::vector<std::string>>());
    }
}

// Words generated over the characters the readers treat specially, with the page's answers
// (web/src/lib/outputWords.test.ts writes them).
TEST(FfmpegArguments, GeneratedWordsReadAsThePageReadsThem)
{
    std::ifstream file(OMBRIX_SOURCE_DIR "/tests/fixtures/output_words_sweep.json");
    auto const rows = nlohmann::json::parse(file);
    ASSERT_GT(rows.size(), 1000u);
    for (auto const& row : rows) {
        SCOPED_TRACE(row.dump());
        // Unlike the hand-written rows, each generated row must carry its "format", even when it
        // is empty.
        EXPECT_EQ(task::output_files(row["word"].get<std::string>(), row["format"].get<std::string>()),
            row["files"].get<std::vector<std::string>>());
    }
}

TEST(FfmpegArguments, TheWordAfterDashDashAndEachTeeSlaveAreOutputs)
{
    using Words = std::vector<std::string>;
    struct Row {
        int line;
        Words args;
        Words outputs, option_files;
    };
    // A format lasts for one output: after "-f tee" the word "next.mkv" is a plain file again, and
    // after "-f NULL", matched despite its capitals, "sink" yields no file but "out.mp4" does.
    // Prefixes are taken off the name, so "md5:out.md5" gives "out.md5", while "pipe:1" gives
    // nothing.
    Row const rows[] = {
        { __LINE__, { "-i", "in.mp4", "-y", "--", "-dash.wav" }, { "-dash.wav" }, {} },
        { __LINE__, { "-i", "in.mp4", "-map", "0", "-f", "tee", "[f=mp4]victim.mp4|[f=null]-", "next.mkv" }, { "victim.mp4", "next.mkv" }, {} },
        // A format written before an input is that input's.
        { __LINE__, { "-f", "null", "-i", "in.mp4", "out.mp4" }, { "out.mp4" }, {} },
        { __LINE__, { "-i", "in.mp4", "-f", "NULL", "sink", "out.mp4" }, { "out.mp4" }, {} },
        { __LINE__, { "-i", "in.mp4", "-hls_segment_filename", "hls/file%03d.ts", "-passlogfile", "p", "hls/out.m3u8" },
            { "hls/out.m3u8" }, { "hls/file%03d.ts", "p" } },
        { __LINE__, { "-i", "in.avi", "-f", "avi", "md5:out.md5", "pipe:1", "file:x.avi" }, { "out.md5", "x.avi" }, {} },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const roles = roles_of(row.args);
        EXPECT_THAT(roles.outputs, ElementsAreArray(row.outputs));
        EXPECT_THAT(roles.option_files, ElementsAreArray(row.option_files));
    }
}

// "-strftime 1" names an output's files, and the segments an option names for it, by the clock.
TEST(FfmpegArguments, NamesMadeByTheClock)
{
    using Words = std::vector<std::string>;
    struct Row {
        int line;
        Words args;
        Words clock_names;
    };
    // A "%" in a name is not enough; the option must be on for that very output. In the first row
    // "-strftime 1" covers "%Y.png" but has lapsed by "seg%d.mp4". In the second, "a%d.ts" and
    // "a.m3u8" come before the option and stay out, and "b.m3u8" precedes "%s.ts" because the
    // output's own file is listed before its segments. Set outside a tee, the option reaches each
    // slave, even "x.mp4"; set before "-i", it belongs to the input and marks no output.
    Row const rows[] = {
        { __LINE__, { "-i", "in.mp4", "-f", "image2", "-strftime", "1", "%Y.png", "-f", "segment", "seg%d.mp4" }, { "%Y.png" } },
        { __LINE__, { "-i", "in.mp4", "-hls_segment_filename", "a%d.ts", "a.m3u8", "-f", "hls", "-strftime", "TRUE",
                        "-hls_segment_filename", "%s.ts", "b.m3u8" },
            { "b.m3u8", "%s.ts" } },
        { __LINE__, { "-i", "in.mp4", "-use_localtime", "1", "-f", "tee", "[f=segment]%s.ts|x.mp4" }, { "%s.ts", "x.mp4" } },
        // A tee slave's own option.
        { __LINE__, { "-i", "in.mp4", "-f", "tee", "[f=segment:strftime=1:segment_list=%s.csv]%s.ts|[f=image2:strftime=0]%Y.png" },
            { "%s.ts", "%s.csv" } },
        { __LINE__, { "-i", "in.mp4", "tee:[f=tee]'[strftime=1]%Y.png'|a.wav" }, { "%Y.png" } },
        { __LINE__, { "-i", "in.mp4", "-strftime", "0", "%Y.png", "-strftime", "off", "%Y.jpg" }, {} },
        { __LINE__, { "-strftime", "1", "-i", "in.mp4", "%Y.png" }, {} },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_THAT(roles_of(row.args).clock_names, ElementsAreArray(row.clock_names));
    }
}

}
