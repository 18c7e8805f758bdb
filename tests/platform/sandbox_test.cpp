#include "platform/sandbox.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <string>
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
    ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error().message;
    EXPECT_THAT(bound(*elsewhere), ElementsAre((root / "data" / "ombrix").string(), (root / "drop").string(),
                                       (root / "few" / "f0").string(), (root / "few" / "f1").string()));

    // An output in the drop's folder (or below it) keeps the folder open: file by file.
    auto const beside = platform::sandbox::bind_arguments(read_only, { root / "drop" / "sub" });
    ASSERT_TRUE(beside.has_value());
    EXPECT_EQ(bound(*beside).size(), 1 + many.size() + few.size());
}

TEST(SandboxBinds, MoreFilesThanAStartTakesBesideTheOutputAreRefusedNamingTheFolder)
{
    tests::TempDir dir;
    auto const root = fs::canonical(dir.path());
    auto const files = files_in(root / "drop", platform::sandbox::bind_limit + 1);
    auto const refused = platform::sandbox::bind_arguments(files, { root / "drop" });
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().message, HasSubstr(std::to_string(files.size()) + " files in " + (root / "drop").string()));
    EXPECT_TRUE(platform::sandbox::bind_arguments(files, { root / "out" }).has_value());
}

}
