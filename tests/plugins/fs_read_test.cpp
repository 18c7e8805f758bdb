#include "config/acl/grant.hpp"
#include "framework/plugins/fs_read.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FsReadTest : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/ombrix-fs-XXXXXX";
        root = mkdtemp(pattern);
        fs::create_directories(root / "home/videos");
        fs::create_directories(root / "outside");
        std::ofstream(root / "home/videos/clip.mp4") << "12345";
        std::ofstream(root / "outside/secret") << "x";
        fs::create_symlink(root / "home/videos/clip.mp4", root / "home/videos/link.mp4");
        fs::create_directory_symlink(root / "outside", root / "home/escape");
    }
    void TearDown() override { fs::remove_all(root); }

    framework::FsScope scope() const
    {
        return framework::FsScope(config::main_global_scopes().at("fs"), [this](std::string_view variable) -> std::optional<fs::path> {
            if (variable == "$HOME")
                return root / "home";
            return std::nullopt;
        });
    }

    fs::path root;
};

TEST_F(FsReadTest, ReadDirListsEntriesWithoutFollowingLinks)
{
    auto entries = framework::read_dir((root / "home/videos").string(), scope());
    ASSERT_TRUE(entries) << entries.error().message;
    std::vector<json> sorted(entries->begin(), entries->end());
    std::ranges::sort(sorted, {}, [](json const& e) { return e["name"].get<std::string>(); });
    EXPECT_EQ(json(sorted), json::parse(R"([
        {"name": "clip.mp4", "isDirectory": false, "isFile": true, "isSymlink": false},
        {"name": "link.mp4", "isDirectory": false, "isFile": false, "isSymlink": true}
    ])"));

    auto home = framework::read_dir((root / "home").string(), scope());
    ASSERT_TRUE(home);
    EXPECT_EQ(home->size(), 2u);
}

TEST_F(FsReadTest, StatFollowsLinksInsideTheScope)
{
    auto info = framework::stat_path((root / "home/videos/link.mp4").string(), scope());
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ((*info)["isFile"], true);
    EXPECT_EQ((*info)["isSymlink"], false);
    EXPECT_EQ((*info)["size"], 5);
    EXPECT_EQ((*info)["readonly"], false);
    EXPECT_TRUE((*info)["mtime"].is_number_integer());
    auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR((*info)["mtime"].get<double>(), double(now_ms), 60'000.0);

    auto folder = framework::stat_path((root / "home/videos").string(), scope());
    ASSERT_TRUE(folder);
    EXPECT_EQ((*folder)["isDirectory"], true);
}

TEST_F(FsReadTest, RefusalsAndFailures)
{
    struct Row {
        int line;
        std::string path;
        std::string message_start;
    };
    std::vector<Row> const rows {
        { __LINE__, (root / "outside").string(), "forbidden path: " },
        { __LINE__, (root / "home/escape").string(), "forbidden path: " },
        { __LINE__, (root / "home/../outside").string(), "forbidden path: " },
        { __LINE__, "/etc", "forbidden path: " },
        { __LINE__, (root / "home/none").string(), "failed to " },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto listed = framework::read_dir(row.path, scope());
        ASSERT_FALSE(listed);
        EXPECT_THAT(listed.error().message, testing::StartsWith(row.message_start + (row.message_start == "failed to " ? "read directory" : row.path)));
        auto stated = framework::stat_path(row.path, scope());
        ASSERT_FALSE(stated);
        EXPECT_THAT(stated.error().message, testing::StartsWith(row.message_start));
    }
    auto file = framework::read_dir((root / "home/videos/clip.mp4").string(), scope());
    ASSERT_FALSE(file);
    EXPECT_THAT(file.error().message, testing::HasSubstr("Not a directory"));
}

}
}
