#include "src/task/ffmpeg_arguments.hpp"

#include <fstream>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace {

using namespace ombrix;
using ::testing::ElementsAreArray;

TEST(FfmpegArguments, OptionsTakeAValueUnlessFfmpegReadsThemAlone)
{
    struct Row {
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
    ASSERT_GT(list.size(), 12u);
    for (auto const& option : list) {
        SCOPED_TRACE(option.get<std::string>());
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
    Row const rows[] = {
        { __LINE__, { "-benchmark", "-i", "in.mp4", "-c:v", "libx264", "out.mp4" }, { "in.mp4" }, { "out.mp4" }, { "libx264" } },
        { __LINE__, { "-nostats", "-i", "in.mp3", "-filter_complex", "ebur128", "-f", "null", "-" }, { "in.mp3" }, {},
            { "ebur128", "null" } },
        { __LINE__, { "-y", "-i", "v.mp4", "-map", "0:a", "a.m4a", "-t", "0.5", "v.mp4", "b.mp4" }, { "v.mp4" },
            { "a.m4a", "v.mp4", "b.mp4" }, { "0:a", "0.5" } },
        // A value is the next word, whatever it looks like; a last option has none.
        { __LINE__, { "-itsoffset", "-i", "x.mp4", "-progress" }, {}, { "x.mp4" }, { "-i" } },
        { __LINE__, { "-pass", "1", "-f", "rawvideo", "/dev/null" }, {}, { "/dev/null" }, { "1", "rawvideo" } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const roles = task::argument_roles(row.args);
        EXPECT_THAT(roles.inputs, ElementsAreArray(row.inputs));
        EXPECT_THAT(roles.outputs, ElementsAreArray(row.outputs));
        EXPECT_THAT(roles.option_values, ElementsAreArray(row.option_values));
    }
}

}
