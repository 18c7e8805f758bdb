/*
 * Checks directory listing and stat against a real temporary tree that has links inside the
 * permitted area and links leading out of it. Each call gets a path and an `FsScope`, and returns
 * either JSON data or an error with a message. The last test runs a second thread that keeps
 * changing the tree, to show that the check and the read concern the same folder.
 */
#include "config/acl/grant.hpp"
#include "framework/plugins/fs_read.hpp"
#include "tests/support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <thread>

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FsReadTest : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(root / "home/videos");
        fs::create_directories(root / "outside");
        std::ofstream(root / "home/videos/clip.mp4") << "12345";
        std::ofstream(root / "outside/secret") << "x";
        // The two links differ in where they lead: `link.mp4` stays inside `home`, while `escape`
        // sits inside it but points to `outside`.
        fs::create_symlink(root / "home/videos/clip.mp4", root / "home/videos/link.mp4");
        fs::create_directory_symlink(root / "outside", root / "home/escape");
    }
    framework::FsScope scope() const
    {
        // Uses the application's own `fs` grant, but resolves `$HOME` to the temporary home. Other
        // variables give nullopt, so no real user folder is put into the scope.
        return framework::FsScope(config::main_global_scopes().at("fs"), [this](std::string_view variable) -> std::optional<fs::path> {
            if (variable == "$HOME")
                return root / "home";
            return std::nullopt;
        });
    }

    // Must be declared before `root`, which is initialised from it; members are initialised in
    // order of declaration.
    tests::TempDir m_temp { "ombrix-fs" };
    fs::path const root = m_temp.path();
};

TEST_F(FsReadTest, ReadDirListsEntriesWithoutFollowingLinks)
{
    auto entries = framework::read_dir((root / "home/videos").string(), scope());
    ASSERT_TRUE(entries) << entries.error().message;
    std::vector<json> sorted(entries->begin(), entries->end());
    // Directory order is not defined, so the entries are sorted by name before they are compared.
    std::ranges::sort(sorted, {}, [](json const& e) { return e["name"].get<std::string>(); });
    EXPECT_EQ(json(sorted), json::parse(R"([
        {"name": "clip.mp4", "isDirectory": false, "isFile": true, "isSymlink": false},
        {"name": "link.mp4", "isDirectory": false, "isFile": false, "isSymlink": true}
    ])"));

    auto home = framework::read_dir((root / "home").string(), scope());
    ASSERT_TRUE(home);
    // The two entries are `videos` and `escape`: a link that leads out of the scope is still
    // listed by name, since listing does not follow it.
    EXPECT_EQ(home->size(), 2u);
}

TEST_F(FsReadTest, StatFollowsLinksInsideTheScope)
{
    auto info = framework::stat_path((root / "home/videos/link.mp4").string(), scope());
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ((*info)["isFile"], true);
    // Stat describes the target, so the link reports as a plain file with the five bytes of
    // `clip.mp4`, whereas the listing above calls it a symlink.
    EXPECT_EQ((*info)["isSymlink"], false);
    EXPECT_EQ((*info)["size"], 5);
    EXPECT_EQ((*info)["readonly"], false);
    EXPECT_TRUE((*info)["mtime"].is_number_integer());
    auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The time is in milliseconds since the epoch; a value in seconds would miss by far more than
    // the minute allowed here.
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
    // `home/escape` and `home/../outside` both begin with the permitted prefix, so comparing text
    // alone would let them in. `home/none` is inside the scope but does not exist, so it gets past
    // the check and fails later with a different message.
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
        // A refusal repeats the path as the page wrote it, with `..` still in it, and not the
        // resolved one.
        EXPECT_THAT(listed.error().message, testing::StartsWith(row.message_start + (row.message_start == "failed to " ? "read directory" : row.path)));
        auto stated = framework::stat_path(row.path, scope());
        ASSERT_FALSE(stated);
        EXPECT_THAT(stated.error().message, testing::StartsWith(row.message_start));
    }
    auto file = framework::read_dir((root / "home/videos/clip.mp4").string(), scope());
    ASSERT_FALSE(file);
    // The path is admitted, so the failure comes from opening it as a directory.
    EXPECT_THAT(file.error().message, testing::HasSubstr("Not a directory"));
}

// A folder the scope admits is swapped, again and again, with a link to a folder outside it
// while the page lists what is inside. Whatever the timing, the listing is of the folder
// that was checked or it fails; it never shows what the link points at.
TEST_F(FsReadTest, AFolderSwappedForALinkDuringTheReadIsNeverFollowed)
{
    // Both sides need an `ssl` folder, so that `swap/ssl` resolves whichever way the exchange
    // stands. Only the file inside tells them apart: `mine` or `certificate`.
    fs::create_directories(root / "home/swap/ssl");
    std::ofstream(root / "home/swap/ssl/mine") << "x";
    fs::create_directories(root / "outside/ssl");
    std::ofstream(root / "outside/ssl/certificate") << "x";
    fs::create_directory_symlink(root / "outside", root / "home/decoy");
    auto const swap = (root / "home/swap").string();
    auto const decoy = (root / "home/decoy").string();

    std::atomic<bool> done = false;
    std::atomic<int> swaps = 0;
    // Nothing between here and the join may leave the function early: destroying a thread that is
    // still joinable ends the process.
    std::thread swapper([&] {
        while (!done) {
            // RENAME_EXCHANGE trades the two names in one atomic step, so `swap` exists at every
            // moment and is either the folder or the link.
            if (renameat2(AT_FDCWD, swap.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE) == 0)
                ++swaps;
        }
    });
    auto const checked_scope = scope();
    int listed = 0;
    std::vector<std::string> leaked;
    // Stops at the first leak; otherwise it makes many attempts, since one pass may miss the
    // moment between check and read.
    for (int i = 0; i < 20000 && leaked.empty(); ++i) {
        auto entries = framework::read_dir(swap + "/ssl", checked_scope);
        // A refusal or failure is an accepted outcome while the link is in place.
        if (!entries)
            continue;
        ++listed;
        for (auto const& entry : *entries) {
            if (entry["name"] != "mine")
                leaked.push_back(entry["name"]);
        }
    }
    done = true;
    swapper.join();
    EXPECT_THAT(leaked, testing::IsEmpty());
    // Both sides of the race were met: listings of the checked folder, and swaps between them.
    EXPECT_GT(listed, 0);
    EXPECT_GT(swaps.load(), 0);
}

}
}
