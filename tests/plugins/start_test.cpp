/*
 * Checks which launch arguments count as a deep link and which folder each base directory stands
 * for. The link tests pass argument lists straight to deep_link_from_args and also read the
 * arguments of the running process. The folder tests share a fixture that points the environment
 * variables into a temporary folder, so the expected paths do not depend on the user who runs
 * them. The variables have to be in place before resolve_base_directory is called, as it takes its
 * answers from them.
 */
#include "framework/plugins/base_directory.hpp"
#include "framework/plugins/deep_link.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace ombrix {
namespace {

using framework::deep_link_from_args;

TEST(DeepLink, TakesTheOneArgumentWhenItIsOurUrl)
{
    struct Row {
        int line;
        std::vector<std::string> args;
        bool taken;
    };
    // A link is taken when it is the one argument after the program name, so a trailing --verbose
    // spoils it. The scheme matches in either case but has to match whole: ombrixx is another
    // scheme, and a file path that merely contains "ombrix:" is no link. A bare "ombrix:" and a
    // link with a space in it are refused as well.
    std::vector<Row> const rows {
        { __LINE__, { "ombrix", "ombrix://auth/callback?code=abc&state=1" }, true },
        { __LINE__, { "ombrix", "OMBRIX://auth/callback" }, true },
        { __LINE__, { "ombrix" }, false },
        { __LINE__, { "ombrix", "ombrix://auth/callback", "--verbose" }, false },
        { __LINE__, { "ombrix", "https://example.test/" }, false },
        { __LINE__, { "ombrix", "ombrix:" }, false },
        { __LINE__, { "ombrix", "ombrixx://a" }, false },
        { __LINE__, { "ombrix", "/home/u/ombrix:video.mp4" }, false },
        { __LINE__, { "ombrix", "ombrix://a b" }, false },
        { __LINE__, { "ombrix", "--automation" }, false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto link = deep_link_from_args(row.args, { "ombrix" });
        ASSERT_EQ(link.has_value(), row.taken);
        if (link) {
            EXPECT_THAT(*link, testing::ElementsAre(row.args[1]));
        }
    }
}

TEST(DeepLink, ReadsOurOwnCommandLine)
{
    auto args = framework::process_args();
    ASSERT_FALSE(args.empty());
    EXPECT_THAT(args[0], testing::HasSubstr("test_plugins"));
}

class BaseDirectoryTest : public testing::Test {
protected:
    // The folder first: the variables point into it.
    tests::TempDir m_temp { "ombrix-dirs" };
    // Members are built in the order they are declared, so root has to stand after m_temp and
    // before the variables that use it.
    std::filesystem::path const root = m_temp.path();
    tests::ScopedEnv m_home { "HOME", (root / "home").string() };
    // Without a value the config and data folders fall back to .config and .local/share under
    // HOME. The cache and temp variables are set, so their values are used as they are.
    tests::ScopedEnv m_config { "XDG_CONFIG_HOME", std::nullopt };
    tests::ScopedEnv m_data { "XDG_DATA_HOME", std::nullopt };
    tests::ScopedEnv m_cache { "XDG_CACHE_HOME", (root / "cache").string() };
    tests::ScopedEnv m_tmp { "TMPDIR", (root / "tmp").string() };
};

TEST_F(BaseDirectoryTest, ResolvesTheFoldersOfThisMachine)
{
    using framework::BaseDirectory;
    auto home = root / "home";
    struct Row {
        int line;
        BaseDirectory directory;
        std::filesystem::path expected;
    };
    // The App rows add the identifier to the base folder, and the logs sit inside the data folder.
    // The test has created no folder under home at this point, so the paths are worked out without
    // one.
    std::vector<Row> const rows {
        { __LINE__, BaseDirectory::Download, home / "Downloads" },
        { __LINE__, BaseDirectory::Home, home },
        { __LINE__, BaseDirectory::Config, home / ".config" },
        { __LINE__, BaseDirectory::Cache, root / "cache" },
        { __LINE__, BaseDirectory::Temp, root / "tmp" },
        { __LINE__, BaseDirectory::AppData, home / ".local/share/com.ombrix" },
        { __LINE__, BaseDirectory::AppLog, home / ".local/share/com.ombrix/logs" },
        { __LINE__, BaseDirectory::AppCache, root / "cache/com.ombrix" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto folder = framework::resolve_base_directory(row.directory, "com.ombrix");
        ASSERT_TRUE(folder) << folder.error().message;
        EXPECT_EQ(*folder, row.expected);
    }
    // The user's own name for the Downloads folder wins.
    std::filesystem::create_directories(home / ".config");
    // The temporary stream closes with this statement, so the file is complete before the next
    // call reads it. That call has to look again, as the first row already resolved Download to
    // another folder. $HOME inside the quotes is replaced by the home folder.
    std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n";
    EXPECT_EQ(framework::resolve_base_directory(BaseDirectory::Download, "com.ombrix").value(), home / "Téléchargements");

    // This one has no line in user-dirs.dirs and no fallback, so it gives an error where Download
    // fell back to a folder under home.
    auto unknown = framework::resolve_base_directory(BaseDirectory::Template, "com.ombrix");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "unknown path");
}

}
}
