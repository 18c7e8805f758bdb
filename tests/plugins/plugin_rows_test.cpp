// The plugins' command rows refuse bad arguments with the texts the page has always seen:
// each parameter kind once, through the real rows.

#include "framework/plugins/builtin_plugins.hpp"

#include <gtest/gtest.h>
#include <map>

namespace {

using namespace ombrix::framework;
using nlohmann::json;

// Takes the place of the app while the plugins register: it keeps their handlers in a map, so that
// the test can call one directly from its own thread. The RunOn value is dropped, so the thread a
// command asks for plays no part here.
struct Context final : PluginContext {
    std::map<std::string, PluginCommand, std::less<>> commands;
    std::string plugin;

    void add_command(std::string_view command, RunOn, PluginCommand handler) override
    {
        // The plugin's name keeps equal command names of two plugins apart: stat, registered while
        // plugin is "fs", is stored as "fs|stat", the form the rows use. A second registration
        // under the same key replaces the first.
        commands[plugin + "|" + std::string(command)] = std::move(handler);
    }
    json const& settings() const override
    {
        // The caller gets a reference, so the value has to outlive the call.
        static json const none;
        return none;
    }
    AppHandle app() const override { return {}; }
    void add_page_script(std::string) override { }
    void set_link_opener(LinkOpener) override { }
    Identity identity() const override { return { "OmbriX", "0.1.7", "com.ombrix" }; }
};

TEST(PluginRows, RefusalsNameTheKeyAndTheCommand)
{
    Context context;
    for (auto make : { &make_opener_plugin, &make_fs_plugin, &make_path_plugin, &make_resources_plugin }) {
        auto plugin = make();
        // Has to be set before initialize, because add_command builds its keys from it.
        context.plugin = plugin->name();
        ASSERT_TRUE(plugin->initialize(context).has_value());
    }
    struct Row {
        int line;
        std::string command;
        json args;
        std::string refusal;
    };
    // Directory numbers run from 0 to 23. 24 and -1 fall outside and the text names the range,
    // while 0 lies inside it and is still refused, with a shorter text. The directory is read
    // first, so the wrong path beside directory 0 goes unreported; 21 is accepted, so there the
    // path is reached and refused. A rid of 4294967296 is one above the largest 32-bit number;
    // 4294967295 passes that check and is refused later, as a resource id.
    Row const rows[] = {
        { __LINE__, "fs|stat", json::object(), "invalid args `path` for command `stat`: command stat missing required key path" },
        { __LINE__, "fs|read_dir", { { "path", 1 } }, "invalid args `path` for command `read_dir`: invalid type: integer `1`, expected a string" },
        { __LINE__, "fs|stat", { { "path", "a" }, { "options", 3 } }, "invalid args `options` for command `stat`: invalid type: integer `3`, expected a map" },
        { __LINE__, "fs|stat", { { "path", "a" }, { "options", { { "baseDir", "x" } } } },
            "invalid args `baseDir` for command `stat`: invalid type: string \"x\", expected an integer from 0 to 23" },
        { __LINE__, "fs|stat", { { "path", "a" }, { "options", { { "baseDir", 24 } } } },
            "invalid args `baseDir` for command `stat`: invalid value: integer `24`, expected an integer from 0 to 23" },
        { __LINE__, "fs|stat", { { "path", "a" }, { "options", { { "baseDir", 0 } } } }, "invalid args `options` for command `stat`: invalid value: integer `0`" },
        { __LINE__, "path|resolve_directory", { { "directory", 0 }, { "path", 1 } },
            "invalid args `directory` for command `resolve_directory`: invalid value: integer `0`" },
        { __LINE__, "path|resolve_directory", { { "directory", -1 } },
            "invalid args `directory` for command `resolve_directory`: invalid value: integer `-1`, expected an integer from 0 to 23" },
        { __LINE__, "path|resolve_directory", { { "directory", 21 }, { "path", false } },
            "invalid args `path` for command `resolve_directory`: invalid type: boolean `false`, expected a string" },
        { __LINE__, "resources|close", json::object(), "invalid args `rid` for command `close`: command close missing required key rid" },
        { __LINE__, "resources|close", { { "rid", 4294967296 } },
            "invalid args `rid` for command `close`: invalid value: integer `4294967296`, expected an integer from 0 to 4294967295" },
        { __LINE__, "resources|close", { { "rid", 4294967295 } }, "resource id 4294967295 is invalid" },
        { __LINE__, "opener|reveal_item_in_dir", { { "paths", "a" } },
            "invalid args `paths` for command `reveal_item_in_dir`: invalid type: string \"a\", expected a sequence" },
        { __LINE__, "opener|open_url", { { "url", "https://example.org" }, { "with", 1 } },
            "invalid args `with` for command `open_url`: invalid type: integer `1`, expected a string" },
        { __LINE__, "opener|open_url", { { "url", "https://example.org" }, { "with", "firefox" } }, "opening with a named program is not supported" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        // Stays empty if the handler does not reply, which tells silence from a refusal. The reply
        // has to come before the handler returns, since it is checked right after the call.
        std::optional<std::pair<bool, std::string>> answer;
        Invoke invoke { .name = "plugin:" + row.command, .args = row.args, .reply = Reply([&](bool ok, std::string payload) { answer.emplace(ok, std::move(payload)); }) };
        // at() throws for a command that was not registered, so a misspelt row fails instead of
        // adding an empty handler.
        context.commands.at(row.command)(invoke);
        ASSERT_TRUE(answer.has_value());
        EXPECT_FALSE(answer->first);
        EXPECT_EQ(answer->second, row.refusal);
    }
}

}
