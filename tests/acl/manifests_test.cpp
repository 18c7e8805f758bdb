/*
 * Pins down the permission manifests and what references to them expand to. The first tests
 * compare the manifest tables with fixed counts and sample permissions; the next ones resolve
 * references such as "fs:default" into allowed and denied command keys and global scopes. The last
 * part ties both together: expanding the main capability must give exactly the grant and the
 * scopes that the configuration states separately. A change to a manifest, to the capability or to
 * the grant therefore has to be carried through to the others and to the numbers here.
 */
#include "config/acl/grant.hpp"
#include "config/acl/manifests.hpp"
#include "framework/acl/resolve.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ombrix {
namespace {

using framework::AclManifestMap;
using framework::AclValue;
using testing::ElementsAre;
using testing::ElementsAreArray;

AclManifestMap const& manifests()
{
    // One map for the whole test program: tests keep references into it, such as the scope list of
    // "scope-app", which would dangle if each call built a new map.
    static AclManifestMap const map = config::acl_manifests();
    return map;
}

size_t scope_values(framework::AclManifest const& manifest)
{
    // Only allow scopes of single permissions are added. A permission without a scope list counts
    // as zero, and sets are left out because they hold names of members, not values.
    size_t count = 0;
    for (auto const& [_, permission] : manifest.permissions)
        count += permission.allow_scopes ? permission.allow_scopes->size() : 0;
    return count;
}

size_t commands(framework::AclManifest const& manifest)
{
    // Each command has exactly one deny permission.
    size_t count = 0;
    // Allow permissions can't be counted instead, since one may list several commands:
    // allow-write-file has three. The second condition drops deny permissions that name no
    // command, such as deny-webview-data-windows. The comparison adds 1 or 0.
    for (auto const& [id, permission] : manifest.permissions)
        count += id.starts_with("deny-") && !permission.deny_commands.empty();
    return count;
}

TEST(AclManifests, CountsPerManifestInMapOrder)
{
    struct Row {
        int line;
        std::string name;
        size_t commands, permissions, sets, scope_values, default_members;
    };
    // The rows must stand in the map's order, since the names are compared as a list. Where a
    // manifest has just an allow and a deny permission for each command, permissions are twice the
    // commands, as 14 and 28 for core:app. opener has 7 for 3 commands because allow-default-urls
    // carries scope values alone. The nine default members of "core" equal the number of "core:"
    // manifests below it.
    std::vector<Row> const rows {
        { __LINE__, "core", 0, 0, 0, 0, 9 },
        { __LINE__, "core:app", 14, 28, 0, 0, 7 },
        { __LINE__, "core:event", 4, 8, 0, 0, 4 },
        { __LINE__, "core:image", 5, 10, 0, 0, 5 },
        { __LINE__, "core:menu", 22, 44, 0, 0, 22 },
        { __LINE__, "core:path", 8, 16, 0, 0, 8 },
        { __LINE__, "core:resources", 1, 2, 0, 0, 1 },
        { __LINE__, "core:tray", 11, 22, 0, 0, 11 },
        { __LINE__, "core:webview", 18, 36, 0, 0, 4 },
        { __LINE__, "core:window", 76, 152, 0, 0, 26 },
        { __LINE__, "deep-link", 4, 8, 0, 0, 1 },
        { __LINE__, "dialog", 5, 10, 0, 0, 5 },
        { __LINE__, "fs", 25, 136, 151, 145, 3 },
        { __LINE__, "log", 1, 2, 0, 0, 1 },
        { __LINE__, "opener", 3, 7, 0, 4, 3 },
        { __LINE__, "process", 2, 4, 0, 0, 2 },
        { __LINE__, "updater", 4, 8, 0, 0, 4 },
    };
    std::vector<std::string> names;
    for (auto const& [name, _] : manifests())
        names.push_back(name);
    std::vector<std::string> expected_names;
    for (auto const& row : rows)
        expected_names.push_back(row.name);
    // Comparing whole lists also catches a manifest that is in the map but has no row, which the
    // loop below would never visit.
    EXPECT_EQ(names, expected_names);

    size_t permissions = 0, sets = 0, values = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const& manifest = manifests().at(row.name);
        EXPECT_EQ(commands(manifest), row.commands);
        EXPECT_EQ(manifest.permissions.size(), row.permissions);
        EXPECT_EQ(manifest.sets.size(), row.sets);
        EXPECT_EQ(scope_values(manifest), row.scope_values);
        // Stops the test when the group is absent, because the next lines dereference it.
        ASSERT_TRUE(manifest.default_group);
        EXPECT_EQ(manifest.default_group->identifier, "default");
        EXPECT_EQ(manifest.default_group->description, "");
        EXPECT_EQ(manifest.default_group->members.size(), row.default_members);
        EXPECT_FALSE(manifest.scope_schema);
        for (auto const& [id, permission] : manifest.permissions) {
            EXPECT_EQ(id, permission.identifier);
            // A reference is split at its last colon, so an identifier with a colon of its own
            // would be taken apart in the wrong place and never found.
            EXPECT_EQ(id.find(':'), std::string::npos) << id;
            // One check for four optional fields: any of them being set fails it.
            EXPECT_FALSE(permission.description || permission.deny_scopes || permission.platforms || permission.permission_version) << id;
            if (row.name.starts_with("core")) {
                // In the core manifests a permission either allows one command or denies one. The
                // plugins are exempt, as their permissions may name several commands or none.
                EXPECT_EQ(permission.allow_commands.size() + permission.deny_commands.size(), 1u) << id;
            }
        }
        for (auto const& [id, set] : manifest.sets) {
            EXPECT_EQ(id, set.identifier);
            // A reference gives only an identifier, without saying whether it means a permission
            // or a set, so one name in both would be ambiguous.
            EXPECT_FALSE(manifest.permissions.contains(id)) << id;
        }
        permissions += row.permissions;
        sets += row.sets;
        values += row.scope_values;
    }
    // These totals add up the rows, which were compared with the manifests above, so they guard
    // the table itself against a row changed by mistake.
    EXPECT_EQ(permissions, 493u);
    EXPECT_EQ(sets, 151u);
    EXPECT_EQ(values, 149u);
    // 318 is the sum of the permissions in the "core" rows: 28 + 8 + 10 + 44 + 16 + 2 + 22 + 36 +
    // 152.
    EXPECT_EQ(permissions - 318, 175u) << "plugin permissions";
}

TEST(AclManifests, PermissionsAllowAndDenyWhatTheirNameSays)
{
    struct Row {
        int line;
        std::string manifest, identifier;
        std::vector<std::string> allow, deny;
        size_t scope_values;
    };
    // Allow and deny need not mirror each other: allowing read_text_file_lines also allows its
    // "_next" command, while the denial names the first alone. Several permissions name no command
    // at all and are either pure scope, like scope-home-recursive, or empty, like scope.
    std::vector<Row> const rows {
        { __LINE__, "fs", "allow-read-text-file-lines", { "read_text_file_lines", "read_text_file_lines_next" }, {}, 0 },
        { __LINE__, "fs", "deny-read-text-file-lines", {}, { "read_text_file_lines" }, 0 },
        { __LINE__, "fs", "allow-write-file", { "write_file", "open", "write" }, {}, 0 },
        { __LINE__, "fs", "deny-write-file", {}, { "write_file" }, 0 },
        { __LINE__, "fs", "allow-read-text-file", { "read_text_file" }, {}, 0 },
        { __LINE__, "fs", "scope", {}, {}, 0 },
        { __LINE__, "fs", "deny-webview-data-windows", {}, {}, 0 },
        { __LINE__, "fs", "scope-home-recursive", {}, {}, 2 },
        { __LINE__, "fs", "scope-download-index", {}, {}, 1 },
        { __LINE__, "fs", "scope-app", {}, {}, 10 },
        { __LINE__, "fs", "allow-open", { "open" }, {}, 0 },
        { __LINE__, "dialog", "allow-open", { "open" }, {}, 0 },
        { __LINE__, "core:menu", "allow-set-as-help-menu-for-nsapp", { "set_as_help_menu_for_nsapp" }, {}, 0 },
        { __LINE__, "core:menu", "deny-set-as-help-menu-for-nsapp", {}, { "set_as_help_menu_for_nsapp" }, 0 },
        { __LINE__, "core:window", "allow-get-all-windows", { "get_all_windows" }, {}, 0 },
        { __LINE__, "opener", "allow-default-urls", {}, {}, 4 },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const& permission = manifests().at(row.manifest).permissions.at(row.identifier);
        EXPECT_EQ(permission.allow_commands, row.allow);
        EXPECT_EQ(permission.deny_commands, row.deny);
        EXPECT_EQ(permission.allow_scopes ? permission.allow_scopes->size() : 0, row.scope_values);
    }
    // A lookup never crosses manifests.
    EXPECT_TRUE(manifests().at("log").permissions.contains("allow-log"));
    // The fs manifest has a set called allow-log-read, so a search by name across manifests would
    // give "log" a permission it doesn't define.
    EXPECT_FALSE(manifests().at("fs").permissions.contains("allow-log"));
    EXPECT_FALSE(manifests().at("log").sets.contains("allow-log-read"));
    EXPECT_TRUE(manifests().at("fs").sets.contains("allow-log-read"));
    EXPECT_FALSE(manifests().contains("ombrix"));

    auto const& app = manifests().at("fs").permissions.at("scope-app").allow_scopes.value();
    // The order of the values is part of the check: the folder itself comes first, then the
    // pattern for what lies directly in it.
    EXPECT_EQ(app[0], AclValue::entry("path", "$APPCONFIG"));
    EXPECT_EQ(app[1], AclValue::entry("path", "$APPCONFIG/*"));
    EXPECT_EQ(app[2], AclValue::entry("path", "$APPDATA"));
    // Commands and paths come from different members: "read-all" brings the commands and
    // "scope-home-recursive" the folders they may touch.
    EXPECT_EQ(manifests().at("fs").sets.at("allow-home-read-recursive").members, (std::vector<std::string> { "read-all", "scope-home-recursive" }));
    EXPECT_EQ(manifests().at("fs").sets.at("allow-app-meta").members, (std::vector<std::string> { "read-meta", "scope-app-index" }));
}

framework::AclResolution resolve(std::vector<std::string> const& references)
{
    auto resolution = framework::resolve_references(manifests(), references, { "main" });
    // The message after << is evaluated only when the check fails, so error() is not read on a
    // success. The check doesn't stop the test; an empty resolution goes back instead, and the
    // caller's own checks fail on it.
    EXPECT_TRUE(resolution.has_value()) << resolution.error().message;
    return resolution.value_or(framework::AclResolution {});
}

std::vector<std::string> keys(framework::AclCommandMap const& map)
{
    std::vector<std::string> out;
    for (auto const& [key, _] : map)
        out.push_back(key);
    return out;
}

size_t path_values(framework::AclResolution const& resolution)
{
    // A resolution without path scopes may have no "fs" entry at all, so the lookup must allow for
    // a missing key and count it as zero.
    auto found = resolution.global_scopes.find("fs");
    return found == resolution.global_scopes.end() ? 0 : found->second.allow.size();
}

TEST(AclResolve, ExpandsGroupsAndSets)
{
    struct Row {
        int line;
        std::string reference;
        size_t allowed, denied, scope_values;
    };
    // Groups nest: core:default reaches the defaults of the nine core manifests, and 7 + 4 + 5 +
    // 22 + 8 + 1 + 11 + 4 + 26 gives its 88 commands. A known reference that expands to nothing,
    // such as fs:scope, succeeds with empty results, unlike an unknown one.
    std::vector<Row> const rows {
        { __LINE__, "core:default", 88, 0, 0 },
        { __LINE__, "fs:default", 9, 0, 0 },
        { __LINE__, "fs:scope", 0, 0, 0 },
        { __LINE__, "fs:deny-default", 0, 0, 0 },
        { __LINE__, "fs:allow-app-read", 14, 0, 10 },
        { __LINE__, "fs:allow-app-meta", 6, 0, 5 },
        { __LINE__, "fs:allow-home-meta", 6, 0, 1 },
        { __LINE__, "fs:read-all", 14, 0, 0 },
        { __LINE__, "fs:write-files", 9, 0, 0 },
        { __LINE__, "fs:deny-read-text-file-lines", 0, 1, 0 },
        { __LINE__, "core:app:default", 7, 0, 0 },
        { __LINE__, "core:webview:default", 4, 0, 0 },
        { __LINE__, "core:window:default", 26, 0, 0 },
        { __LINE__, "core:tray:default", 11, 0, 0 },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        // Each reference is resolved alone, so no row's counts include what another row grants.
        auto resolution = resolve({ row.reference });
        EXPECT_EQ(resolution.allowed.size(), row.allowed);
        EXPECT_EQ(resolution.denied.size(), row.denied);
        EXPECT_EQ(path_values(resolution), row.scope_values);
    }
    EXPECT_THAT(keys(resolve({ "fs:default" }).allowed),
        ElementsAre("plugin:fs|exists", "plugin:fs|mkdir", "plugin:fs|read_dir", "plugin:fs|read_file", "plugin:fs|read_text_file",
            "plugin:fs|read_text_file_lines", "plugin:fs|read_text_file_lines_next", "plugin:fs|scope-app-index",
            "plugin:fs|scope-app-recursive"));
    // Reading everything doesn't cover file sizes, and writing files doesn't cover making folders;
    // those commands come from other references.
    EXPECT_FALSE(resolve({ "fs:read-all" }).allowed.contains("plugin:fs|size"));
    EXPECT_TRUE(resolve({ "fs:read-meta" }).allowed.contains("plugin:fs|size"));
    EXPECT_FALSE(resolve({ "fs:write-files" }).allowed.contains("plugin:fs|mkdir"));

    auto opener = resolve({ "opener:default" });
    // The default group has three members but yields two commands, because a member may bring
    // scope values and no command.
    EXPECT_THAT(keys(opener.allowed), ElementsAre("plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"));
    EXPECT_EQ(opener.global_scopes.at("opener"), config::main_global_scopes().at("opener"));
    EXPECT_THAT(keys(resolve({ "process:default" }).allowed), ElementsAre("plugin:process|exit", "plugin:process|restart"));
}

TEST(AclResolve, UnknownReferencesFail)
{
    // One case for each way to fail: a manifest that doesn't exist, an identifier that doesn't
    // exist, an identifier that belongs to fs and not to log, and a reference with no manifest
    // part.
    for (std::string reference : { "core:nothing:default", "fs:allow-nothing", "log:allow-log-read", "default" }) {
        SCOPED_TRACE(reference);
        std::vector<std::string> references { reference };
        // Called directly, since the resolve() helper above would itself report a failure for
        // these.
        EXPECT_FALSE(framework::resolve_references(manifests(), references, { "main" }));
    }
}

TEST(AclGrant, IsTheExpansionOfTheMainCapability)
{
    auto resolution = resolve({ config::main_capability().begin(), config::main_capability().end() });
    auto grant = config::main_grant();
    // The keys come first because a missing or extra command is easy to find in a list of names;
    // the next check then compares the entries behind them too.
    EXPECT_EQ(keys(resolution.allowed), keys(grant));
    EXPECT_EQ(resolution.allowed, grant);
    EXPECT_TRUE(resolution.denied.empty());
    EXPECT_EQ(resolution.global_scopes, config::main_global_scopes());

    size_t entries = 0, core = 0;
    for (auto const& [key, list] : grant) {
        entries += list.size();
        // Skips the seven characters of "plugin:" and stops before the "|": "plugin:window|title"
        // has its "|" at 13, and 13 - 7 leaves the six letters of "window". The keys drop the
        // "core:" of the manifest name, so it is put back for the lookup.
        auto module = key.substr(7, key.find('|') - 7);
        core += manifests().contains("core:" + module);
        for (auto const& entry : list) {
            EXPECT_EQ(entry.context, framework::ExecutionContext::local);
            EXPECT_THAT(entry.windows, ElementsAre("main"));
            EXPECT_TRUE(entry.webviews.empty());
            EXPECT_FALSE(entry.scope_id);
        }
    }
    EXPECT_EQ(grant.size(), 129u);
    // More entries than keys, because a command reached through several references keeps an entry
    // for more than one of them.
    EXPECT_EQ(entries, 256u);
    // The same 88 that core:default gives on its own; the other 41 keys belong to plugins.
    EXPECT_EQ(core, 88u);

    auto scopes = config::main_global_scopes();
    ASSERT_EQ(scopes.size(), 2u);
    std::vector<AclValue> paths;
    // Repeats are kept and stand in the order of expansion, so reordering the capability can
    // change this list even when the paths admitted stay the same.
    for (auto p : { "$HOME", "$HOME/*", "$HOME", "$HOME", "$HOME/**", "$HOME", "$HOME/**", "$HOME", "$HOME/**", "$DOWNLOAD", "$DOWNLOAD/**" })
        paths.push_back(AclValue::entry("path", p));
    EXPECT_THAT(scopes.at("fs").allow, ElementsAreArray(paths));
    EXPECT_EQ(scopes.at("opener").allow.size(), 4u);
    EXPECT_TRUE(scopes.at("fs").deny.empty());
    EXPECT_EQ(scopes.at("opener").allow[2].to_json(), nlohmann::json({ { "url", "http://*" } }));
}

TEST(AclReference, SplitsAtTheLastColon)
{
    // The manifest name has a colon of its own here. Splitting at the first one would give "core"
    // and "path:default".
    auto split = framework::split_reference("core:path:default");
    EXPECT_EQ(split.manifest, "core:path");
    EXPECT_EQ(split.identifier, "default");
    EXPECT_FALSE(framework::split_reference("allow-open").manifest);
}

}
}
