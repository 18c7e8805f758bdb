#include "platform/sandbox.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace ombrix;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The bound paths, in order.
std::vector<std::string> bound(std::vector<std::string> const& arguments)
{
    std::vector<std::string> paths;
    for (std::size_t i = 0; i + 2 < arguments.size(); i += 3) {
        EXPECT_EQ(arguments[i], "--ro-bind-try");
        EXPECT_EQ(arguments[i + 1], arguments[i + 2]);
        paths.push_back(arguments[i + 1]);
    }
    return paths;
}

std::vector<fs::path> files_in(fs::path const& folder, std::size_t count)
{
    fs::create_directories(folder);
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < count; ++i) {
        files.push_back(folder / ("f" + std::to_string(i)));
        tests::write_bytes(files.back(), "x");
    }
    return files;
}

TEST(SandboxBinds, ManyFilesBecomeTheirFolderUnlessTheChildWritesThere)
{
    tests::TempDir dir;
    auto const root = fs::canonical(dir.path());
    auto many = files_in(root / "drop", platform::sandbox::folder_bind_threshold);
    auto few = files_in(root / "few", 2);
    fs::create_directories(root / "data" / "ombrix");
    tests::write_bytes(root / "data" / "ombrix" / "ombrix.db", "db");
    fs::create_symlink(root / "few" / "f0", root / "link");

    auto read_only = many;
    read_only.insert(read_only.end(), few.begin(), few.end());
    // Inside a bound folder, missing, and through a link: bound once, not at all, at the target.
    read_only.push_back(root / "data" / "ombrix");
    read_only.push_back(root / "data" / "ombrix" / "ombrix.db");
    read_only.push_back(root / "missing.mp4");
    read_only.push_back(root / "link");

    auto const elsewhere = platform::sandbox::bind_arguments(read_only, { root / "out" });
    EXPECT_THAT(bound(elsewhere.arguments), ElementsAre((root / "data" / "ombrix").string(), (root / "drop").string(),
                                                (root / "few" / "f0").string(), (root / "few" / "f1").string()));
    EXPECT_EQ(elsewhere.files_in_folders, many.size() + 1);
    EXPECT_EQ(elsewhere.left, 0u);

    // Anything written in the drop's folder or below it (an output, a file an option names)
    // keeps the folder open: file by file.
    auto const beside = platform::sandbox::bind_arguments(read_only, { root / "out", root / "drop" / "sub" });
    EXPECT_EQ(bound(beside.arguments).size(), 1 + many.size() + few.size());
}

// However many files a start is given, it binds at most the budget, the first given first;
// the rest are counted, never refused.
TEST(SandboxBinds, AStartBindsNoMoreThanItsBudgetAndCountsWhatItLeaves)
{
    tests::TempDir dir;
    auto const root = fs::canonical(dir.path());
    auto const own = files_in(root / "own", 3);
    auto const frames = files_in(root / "frames", 1500);
    auto read_only = own;
    read_only.insert(read_only.end(), frames.begin(), frames.end());

    auto const binds = platform::sandbox::bind_arguments(read_only, { root / "frames" });
    auto const paths = bound(binds.arguments);
    ASSERT_EQ(paths.size(), platform::sandbox::bind_budget);
    for (auto const& file : own)
        EXPECT_THAT(paths, ::testing::Contains(file.string()));
    EXPECT_EQ(binds.files, platform::sandbox::bind_budget);
    EXPECT_EQ(binds.left, own.size() + frames.size() - platform::sandbox::bind_budget);

    // Nothing written beside them: one folder holds them all.
    auto const apart = platform::sandbox::bind_arguments(read_only, { root / "out" });
    EXPECT_EQ(apart.folders, 1u);
    EXPECT_EQ(apart.files_in_folders, frames.size());
    EXPECT_EQ(apart.left, 0u);
}

// Only regular files and folders are bound: a device bound read-only is also nodev (a
// task writing /dev/null would break /dev/null for every later task), and a socket or FIFO
// stays reachable through a read-only bind. Hidden folders get an empty read-only tmpfs.
TEST(SandboxBinds, OnlyFilesAndFoldersAreBoundAndHiddenFoldersAreCovered)
{
    tests::TempDir dir;
    auto const root = fs::canonical(dir.path());
    tests::write_bytes(root / "plain", "x");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    fs::create_directories(root / "instance");
    auto const binds = platform::sandbox::bind_arguments(
        { "/dev/null", "/dev/zero", "/dev/urandom", root / "fifo", root / "plain" }, {}, { root / "instance", root / "gone" });
    auto const plain = (root / "plain").string();
    auto const instance = (root / "instance").string();
    EXPECT_THAT(binds.arguments, ElementsAre("--ro-bind-try", plain, plain, "--tmpfs", instance, "--remount-ro", instance));
}

}
