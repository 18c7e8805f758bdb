/*
 * Checks which plugin commands the configured authority lets a window call, and how the glob
 * patterns behind such rules match. The configured authority is built once and shared read-only,
 * while the tests of denial, origin and web view labels build small authorities of their own, so
 * their answers don't depend on the shipped grant. A call goes in as a command key with its window
 * label, and comes back as the matching entries or a denied error. The entries then lead to the
 * scopes that go with the call.
 */
#include "config/acl/grant.hpp"
#include "framework/acl/glob.hpp"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

using framework::AclAuthority;

AclAuthority const& authority()
{
    // Built on the first call and kept for the whole test program, so references taken from it
    // stay valid between tests.
    static AclAuthority const instance = config::acl_authority();
    return instance;
}

TEST(AclAccess, AdmitsTheGrantAndRefusesTheRest)
{
    struct Row {
        // Holds the line of the row itself, so that a failure inside the loop names the row and
        // not just the loop.
        int line;
        std::string command;
        std::string window;
        bool admitted;
    };
    // Allowed and refused commands of one plugin stand side by side: a grant for title must not
    // carry set_title with it. The "plugin:" prefix alone is enough to need a grant, even with no
    // "|" or with nothing around it.
    std::vector<Row> const rows {
        { __LINE__, "plugin:window|title", "main", true },
        { __LINE__, "plugin:window|set_title", "main", false },
        { __LINE__, "plugin:process|restart", "main", true },
        { __LINE__, "plugin:process|exit", "main", false },
        { __LINE__, "plugin:deep-link|get_current", "main", true },
        { __LINE__, "plugin:deep-link|register", "main", false },
        { __LINE__, "plugin:opener|open_url", "main", true },
        { __LINE__, "plugin:opener|open_path", "main", false },
        { __LINE__, "plugin:fs|read_dir", "main", true },
        { __LINE__, "plugin:fs|scope-app-index", "main", true },
        { __LINE__, "plugin:dialog|open", "main", true },
        { __LINE__, "plugin:event|listen", "main", true },
        { __LINE__, "plugin:app|framework_version", "main", true },
        { __LINE__, "plugin:app|app_hide", "main", false },
        { __LINE__, "plugin:webview|internal_toggle_devtools", "main", true },
        { __LINE__, "plugin:webview|print", "main", false },
        // Anything after a second "|" is not part of the key.
        { __LINE__, "plugin:window|title|extra", "main", true },
        { __LINE__, "plugin:window", "main", false },
        { __LINE__, "plugin:|", "main", false },
        // Only the label "main" matches the pattern "main".
        { __LINE__, "plugin:window|title", "main2", false },
        { __LINE__, "plugin:window|title", "Main", false },
        { __LINE__, "plugin:window|title", "", false },
        { __LINE__, "plugin:event|listen", "settings", false },
        // The application's own commands pass unchecked, known or not.
        { __LINE__, "list_favorite_commands", "main", true },
        { __LINE__, "no_such_command", "other", true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto result = authority().check(row.command, row.window);
        EXPECT_EQ(result.has_value(), row.admitted);
        // The error may be read only when there is one. A row admitted by mistake has already
        // failed above and must not reach error().
        if (!row.admitted && !result) {
            EXPECT_EQ(result.error().code, Code::denied);
            EXPECT_EQ(result.error().message, "Command " + row.command + " not allowed by ACL");
        }
    }
}

TEST(AclAccess, DenialOutweighsGrantAndOriginMustMatch)
{
    framework::AclGrantEntry local { .context = framework::ExecutionContext::local, .windows = { "main" } };
    // The window pattern "*" takes any label, so for this entry the URL alone decides whether a
    // remote call passes.
    framework::AclGrantEntry remote { .context = framework::ExecutionContext::remote, .remote_url = "https://example.test/*", .windows = { "*" } };
    AclAuthority authority({
        .allowed = { { "plugin:a|x", { local } }, { "plugin:a|y", { local } }, { "plugin:a|r", { remote } } },
        .denied = { { "plugin:a|y", { local } } },
    });
    EXPECT_TRUE(authority.check("plugin:a|x", "main"));
    // The same entry stands under allowed and denied for this key, so the refusal can come only
    // from the denial.
    EXPECT_FALSE(authority.check("plugin:a|y", "main"));
    // A local call never matches a remote entry, and a remote call only from its URL.
    EXPECT_FALSE(authority.check("plugin:a|r", "main"));
    // The window label fits the local entry here. The call is refused because its origin is
    // remote, whatever its URL.
    EXPECT_FALSE(authority.resolve_access("plugin:a|x", { .window = "main", .origin = framework::ExecutionContext::remote, .url = "https://example.test/" }));
    EXPECT_TRUE(authority.resolve_access("plugin:a|r", { .window = "w", .origin = framework::ExecutionContext::remote, .url = "https://example.test/p" }));
    EXPECT_FALSE(authority.resolve_access("plugin:a|r", { .window = "w", .origin = framework::ExecutionContext::remote, .url = "https://evil.test/" }));
    // The web view's label is a second way in.
    AclAuthority by_webview({ .allowed = { { "plugin:a|x", { { .webviews = { "main" } } } } } });
    // No window pattern is given and the window label is "other", so the match has to come from
    // the web view label.
    EXPECT_TRUE(by_webview.resolve_access("plugin:a|x", { .window = "other", .webview = "main" }));

    // With nothing granted, plugin commands are refused and the app's own still pass.
    AclAuthority empty;
    EXPECT_FALSE(empty.check("plugin:event|listen", "main"));
    EXPECT_TRUE(empty.check("get_device_id", "main"));
}

TEST(AclAccess, ResolvedEntriesAndScopesGoWithTheCall)
{
    auto entries = authority().resolve_access("plugin:fs|read_dir", { .window = "main", .webview = "main" });
    ASSERT_TRUE(entries);
    // A key can hold several entries, and the call gets them all back, not just the first that
    // fits.
    EXPECT_EQ(entries->size(), 6u);
    EXPECT_TRUE(authority().command_scopes(*entries).empty());
    // Repeated values count: $HOME alone stands five times among these eleven, so merging equal
    // paths would change the number.
    EXPECT_EQ(authority().global_scope("fs").allow.size(), 11u);
    EXPECT_EQ(authority().global_scope("opener").allow.size(), 4u);
    EXPECT_TRUE(authority().global_scope("dialog").allow.empty());
    EXPECT_TRUE(authority().denied_commands().empty());
    EXPECT_TRUE(authority().scopes_by_id().empty());
    EXPECT_FALSE(authority().app_has_manifest());
    EXPECT_EQ(authority().manifests().size(), 17u);
}

TEST(Glob, Patterns)
{
    struct Row {
        int line;
        std::string pattern, text;
        bool with_separator, matches;
    };
    std::vector<Row> const rows {
        { __LINE__, "main", "main", false, true },
        { __LINE__, "main", "main2", false, false },
        { __LINE__, "*", "anything/at/all", false, true },
        { __LINE__, "/h/*", "/h/a", true, true },
        { __LINE__, "/h/*", "/h/a/b", true, false },
        { __LINE__, "/h/*", "/h/", true, true },
        { __LINE__, "/h/**", "/h/a/b/c", true, true },
        { __LINE__, "/h/**", "/h", true, false },
        { __LINE__, "/h/**", "/hx/a", true, false },
        { __LINE__, "/h/?", "/h/a", true, true },
        { __LINE__, "/h/?", "/h//", true, false },
        { __LINE__, "/a\\*b/*", "/a*b/c", true, true },
        { __LINE__, "/a\\*b/*", "/axb/c", true, false },
        { __LINE__, "https://*", "https://x.test/a?b", false, true },
        { __LINE__, "https://*", "http://x.test", false, false },
        { __LINE__, "**a**a**a**a**b", std::string(200, 'a'), false, false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(framework::glob_match(row.pattern, row.text, row.with_separator ? std::optional('/') : std::nullopt), row.matches);
    }
    EXPECT_TRUE(framework::glob_match(framework::glob_escape("/we[ir]d*?") + "/*", "/we[ir]d*?/x", '/'));
    EXPECT_FALSE(framework::glob_match(framework::glob_escape("/we[ir]d*?") + "/*", "/weid*?/x", '/'));
}

}
}
