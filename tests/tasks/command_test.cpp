#include "src/task/command.hpp"

#include <fstream>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace {

using namespace ombrix;
using nlohmann::json;

json groups_of(std::vector<task::Group> const& groups)
{
    auto list = json::array();
    for (auto const& group : groups)
        list.push_back({ { "word", group.word }, { "format", group.format.empty() ? json(nullptr) : json(group.format) }, { "files", group.files } });
    return list;
}

// Whole commands, each with the groups FFmpeg makes of its words: the page's reader runs over
// the same rows (web/src/lib/commandFixture.test.ts).
TEST(Command, EveryCommandOfTheFixtureIsGroupedAsFfmpegGroupsIt)
{
    std::ifstream file(OMBRIX_SOURCE_DIR "/tests/fixtures/commands.json");
    auto const rows = json::parse(file);
    ASSERT_GE(rows.size(), 90u);
    for (auto const& row : rows) {
        SCOPED_TRACE(row["text"].get<std::string>());
        auto const command = task::parse(row["args"].get<std::vector<std::string>>());
        EXPECT_EQ(groups_of(command.inputs), row["inputs"]);
        EXPECT_EQ(groups_of(command.outputs), row["outputs"]);
    }
}

}
