#include "src/task/command.hpp"

#include <algorithm>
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

// The text is the program word and then each word, bare or whole in quotes, one blank apart:
// the text the page reads into exactly those words.
bool spells(std::string_view text, std::vector<std::string> const& words)
{
    for (auto const& word : words) {
        bool const bare = !word.empty() && word.find_first_of(" \t\n'\"") == std::string::npos;
        std::vector<std::string> forms;
        if (bare)
            forms.push_back(word);
        for (char const quote : { '\'', '"' })
            if (word.find(quote) == std::string::npos)
                forms.push_back(quote + word + quote);
        auto const form = std::find_if(forms.begin(), forms.end(),
            [&](auto const& f) { return text.starts_with(f) && (text.size() == f.size() || text[f.size()] == ' '); });
        if (form == forms.end())
            return false;
        text.remove_prefix(std::min(text.size(), form->size() + 1));
    }
    return text.empty();
}

// Whole commands, each with the groups FFmpeg makes of its words: the page's reader runs over
// the same rows (web/src/lib/commandFixture.test.ts), reading each text into the row's words.
TEST(Command, EveryCommandOfTheFixtureIsGroupedAsFfmpegGroupsIt)
{
    std::ifstream file(OMBRIX_SOURCE_DIR "/tests/fixtures/commands.json");
    auto const rows = json::parse(file);
    ASSERT_GE(rows.size(), 90u);
    for (auto const& row : rows) {
        auto const text = row["text"].get<std::string>();
        SCOPED_TRACE(text);
        auto const args = row["args"].get<std::vector<std::string>>();
        std::vector<std::string> words { "ffmpeg" };
        words.insert(words.end(), args.begin(), args.end());
        EXPECT_TRUE(spells(text, words));
        auto const command = task::parse(args);
        EXPECT_EQ(groups_of(command.inputs), row["inputs"]);
        EXPECT_EQ(groups_of(command.outputs), row["outputs"]);
    }
}

}
