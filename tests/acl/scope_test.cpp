/*
 * Tests what the configured scopes let through: file paths against a real folder tree with
 * symbolic links, and addresses against the opener's URL patterns. For paths, a fixture builds the
 * tree anew for each test and supplies the folders behind variables such as $HOME, so no real home
 * folder is involved. A path must be judged by where it leads after links and ".." are resolved,
 * not by how it is spelled. Refusals are also checked for the message that names the path or
 * address.
 */
#include "config/acl/grant.hpp"
#include "framework/acl/scope.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using framework::FsScope;
using framework::UrlScope;

// home/ (the user's home, reached through a link), downloads/ outside it, secret/ beside.
class FsScopeTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Folders come before the files and links in them: a stream opened in a missing folder
        // would create nothing and report no error here.
        fs::create_directories(root / "real-home/a/b");
        fs::create_directories(root / "downloads/sub");
        fs::create_directories(root / "downloads2");
        fs::create_directories(root / "secret");
        std::ofstream(root / "secret/passwd") << "x";
        std::ofstream(root / "real-home/a/file.txt") << "x";
        fs::create_directory_symlink(root / "real-home", root / "home");
        // Two ways out of the home folder, one through a folder and one through a single file;
        // "in" below is the counterpart that stays inside.
        fs::create_directory_symlink(root / "secret", root / "real-home/out");
        fs::create_symlink(root / "secret/passwd", root / "real-home/passwd-link");
        fs::create_directory_symlink(root / "real-home/a", root / "real-home/in");
    }
    FsScope scope(framework::AclScope const& acl)
    {
        // $HOME is given as the link, not as its target, so patterns and paths agree only if both
        // are resolved. The function uses the fixture's root, so a scope must not be used after
        // its test ends.
        return FsScope(acl, [this](std::string_view variable) -> std::optional<fs::path> {
            if (variable == "$HOME")
                return root / "home";
            if (variable == "$DOWNLOAD")
                return root / "downloads";
            return std::nullopt;
        });
    }

    // Must stay above root, which is initialised from it: members are initialised in the order
    // they are declared.
    tests::TempDir m_temp { "ombrix-scope" };
    fs::path const root = m_temp.path();
};

TEST_F(FsScopeTest, MainScopeAdmitsHomeAndDownloadsOnly)
{
    auto main = scope(config::main_global_scopes().at("fs"));
    auto home = root / "home";
    struct Row {
        int line;
        std::string path;
        bool admitted;
    };
    // A path that doesn't exist yet is judged by the part that does: "a/b/not/yet/there.mp4" stays
    // under home, while "out/new-file" leads through the link into secret. The row with a zero
    // byte gives its length as 3, since otherwise the text would end at that byte and the row
    // would test plain home.
    std::vector<Row> const rows {
        { __LINE__, home, true },
        { __LINE__, home.string() + "/", true },
        { __LINE__, home / "a", true },
        { __LINE__, home / "a/file.txt", true },
        { __LINE__, home / "a/b/not/yet/there.mp4", true },
        { __LINE__, root / "real-home/a", true },
        { __LINE__, home / "in/file.txt", true },
        { __LINE__, root / "downloads", true },
        { __LINE__, root / "downloads/sub/x.mkv", true },
        // Traversal and links out of the home folder.
        { __LINE__, home.string() + "/../secret/passwd", false },
        { __LINE__, home.string() + "/a/../../secret", false },
        { __LINE__, home / "out", false },
        { __LINE__, home / "out/passwd", false },
        { __LINE__, home / "passwd-link", false },
        { __LINE__, home / "out/new-file", false },
        // Neighbours whose names only start like an allowed folder.
        { __LINE__, root / "downloads2", false },
        { __LINE__, root / "real-home-x", false },
        { __LINE__, root / "secret", false },
        { __LINE__, "/etc/passwd", false },
        { __LINE__, "/", false },
        { __LINE__, "", false },
        { __LINE__, std::string(home) + std::string("\0/x", 3), false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        SCOPED_TRACE(row.path);
        auto result = main.admit(row.path);
        EXPECT_EQ(result.has_value(), row.admitted);
        if (!result) {
            EXPECT_EQ(result.error().code, Code::denied);
            // The message repeats the path as the caller wrote it, not the resolved one.
            EXPECT_EQ(result.error().message, "forbidden path: " + row.path);
        }
    }
    // The path handed on is the resolved one.
    EXPECT_EQ(main.admit((home / "in/file.txt").string()).value(), root / "real-home/a/file.txt");
}

TEST_F(FsScopeTest, OneLevelPatternsDenialsAndUnknownVariables)
{
    using framework::AclValue;
    auto path = [](std::string p) { return AclValue::entry("path", std::move(p)); };
    auto one_level = scope({ { path("$HOME/*") }, {} });
    EXPECT_TRUE(one_level.admit((root / "home/a").string()));
    EXPECT_FALSE(one_level.admit((root / "home/a/file.txt").string()));
    EXPECT_FALSE(one_level.admit((root / "home").string()));

    auto with_deny = scope({ { path("$HOME/**") }, { path("$HOME/a/**") } });
    EXPECT_TRUE(with_deny.admit((root / "home/in").string()));
    EXPECT_FALSE(with_deny.admit((root / "home/a/file.txt").string()));
    EXPECT_FALSE(with_deny.admit((root / "home/in/file.txt").string())) << "the link resolves into the denied folder";

    // Neither entry yields a usable path: the variable has no folder here, and the other value is
    // a URL. Such entries admit nothing and don't widen the scope.
    auto unknown = scope({ { path("$APPCONFIG/**"), AclValue::entry("url", "https://*") }, {} });
    EXPECT_FALSE(unknown.admit((root / "home/a").string()));
}

TEST(UrlScope, MainScopeOpensMailTelephoneAndWebOnly)
{
    UrlScope opener(config::main_global_scopes().at("opener"));
    struct Row {
        int line;
        std::string url;
        bool admitted;
    };
    // The scheme matches in any letter case, but "https:" without the slashes is not enough, and
    // nothing may stand before it, not even a blank. Letters outside ASCII pass, so the refusals
    // further down are aimed at particular characters; the byte \xff is refused because it can't
    // occur in UTF-8.
    std::vector<Row> const rows {
        { __LINE__, "https://example.com/sign-in?x=1", true },
        { __LINE__, "http://127.0.0.1:8080/", true },
        { __LINE__, "HTTPS://EXAMPLE.COM/", true },
        { __LINE__, "mailto:someone@example.com", true },
        { __LINE__, "tel:+441234", true },
        { __LINE__, "file:///etc/passwd", false },
        { __LINE__, "javascript:alert(1)", false },
        { __LINE__, "ombrix://auth/callback", false },
        { __LINE__, "https:example.com", false },
        { __LINE__, "ftp://example.com", false },
        { __LINE__, " https://example.com", false },
        { __LINE__, "-https://example.com", false },
        { __LINE__, "https://example.com/\nfile:///", false },
        // Unicode controls and the bidirectional formatting marks that make a shown
        // address read differently from the one opened.
        { __LINE__, "https://example.com/caf\u00e9/\u4e2d", true },
        { __LINE__, "https://example.com/\u0085x", false },
        { __LINE__, "https://example.com/\u009f", false },
        { __LINE__, "https://example.com/\u202egpj.exe", false },
        { __LINE__, "https://example.com/\u2066x\u2069", false },
        { __LINE__, "https://example.com/\u200f", false },
        { __LINE__, "https://example.com/\u061c", false },
        { __LINE__, "https://example.com/\xff", false },
        { __LINE__, "", false },
        { __LINE__, "example.com", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto result = opener.admit(row.url);
        EXPECT_EQ(result.has_value(), row.admitted);
        if (!result) {
            // The address appears in the message unchanged, control characters included.
            EXPECT_EQ(result.error().message, "Not allowed to open url " + row.url);
        }
    }
}

}
}
