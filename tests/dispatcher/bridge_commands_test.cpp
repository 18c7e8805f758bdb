// Every command the page calls exists natively: the names are read from the page's own
// TypeScript sources, so a command renamed or dropped on either side fails here, not in
// the window.

#include "framework/events/event_queue.hpp"
#include "framework/log/log_plugin.hpp"
#include "framework/plugins/builtin_plugins.hpp"
#include "framework/plugins/event_plugin.hpp"
#include "framework/updater/updater_plugin.hpp"
#include "src/command_table.hpp"
#include "tests/support/temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iterator>
#include <regex>
#include <set>

namespace ombrix::tests {
namespace {

namespace fs = std::filesystem;

// Names the plugins register, in their full "plugin:P|C" form.
class Names final : public framework::PluginContext {
public:
    // The prefix comes from m_plugin, so a command is filed under the plugin whose initialize is
    // running: with m_plugin "app" and command "crash" the set gains "plugin:app|crash". A name
    // registered twice is kept once.
    void add_command(std::string_view command, framework::RunOn, framework::PluginCommand) override
    {
        names.insert(fmt::format("plugin:{}|{}", m_plugin, command));
    }
    // m_settings is default-constructed, so plugins are handed a JSON null, not an empty object,
    // and have to initialize with that.
    nlohmann::json const& settings() const override { return m_settings; }
    framework::AppHandle app() const override { return {}; }
    void add_page_script(std::string) override { }
    void set_link_opener(framework::LinkOpener) override { }

    void add(framework::Plugin& plugin)
    {
        // Set before initialize, because add_command builds its names from it. A failed assertion
        // below returns from this function alone, so the test's loop still goes on to the next
        // plugin.
        m_plugin = plugin.name();
        auto const initialized = plugin.initialize(*this);
        ASSERT_TRUE(initialized.has_value()) << m_plugin << ": " << initialized.error().message;
    }

    std::set<std::string> names;

private:
    std::string m_plugin;
    nlohmann::json m_settings;
};

// The page's sources, without its tests.
std::vector<fs::path> page_sources(fs::path const& folder)
{
    std::vector<fs::path> sources;
    for (auto const& entry : fs::recursive_directory_iterator(folder)) {
        auto const name = entry.path().filename().string();
        bool const script = name.ends_with(".ts") || name.ends_with(".tsx");
        // A source counts as a test by ".test." in its name or by a direct parent folder named
        // "test"; names in such files are no calls of the page.
        bool const test = name.find(".test.") != std::string::npos || entry.path().parent_path().filename() == "test";
        if (entry.is_regular_file() && script && !test)
            sources.push_back(entry.path());
    }
    return sources;
}

std::string text_of(fs::path const& file)
{
    std::ifstream in(file);
    return { std::istreambuf_iterator<char>(in), {} };
}

void collect(std::regex const& pattern, std::string const& text, std::set<std::string>& into)
{
    // Group 1 holds the bare name, so a pattern passed here needs that group. The iterator points
    // into text and pattern, and both have to outlive the loop.
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        into.insert((*it)[1].str());
}

class BridgeCommands : public TempFolder { };

TEST_F(BridgeCommands, EveryCommandThePageCallsIsInTheNativeTables)
{
    fs::path const web = fs::path(OMBRIX_SOURCE_DIR) / "web/src";
    std::set<std::string> called;
    std::set<std::string> plugin_calls;
    // A plugin command is named whole wherever it is named; an application command is the
    // first argument of a call in the bridge.
    std::regex const plugin_name(R"re("(plugin:[a-z-]+\|[a-z_]+)")re");
    // At least one underscore is required: ("get_device_id" matches, while ("main" does not.
    // Spaces and line breaks may stand between the parenthesis and the quote.
    std::regex const app_name(R"re(\(\s*"([a-z][a-z0-9]*(?:_[a-z0-9]+)+)")re");
    for (auto const& file : page_sources(web)) {
        auto const text = text_of(file);
        collect(plugin_name, text, plugin_calls);
        if (file.string().starts_with((web / "bridge").string()))
            collect(app_name, text, called);
    }
    // Without these two checks a pattern that matches nothing would leave nothing missing, and the
    // test would pass having compared no names.
    ASSERT_FALSE(called.empty()) << "no application command found in " << (web / "bridge");
    ASSERT_FALSE(plugin_calls.empty()) << "no plugin command found in " << web;

    std::set<std::string> native;
    for (auto const& row : command_table().rows())
        native.insert(std::string(row.name));
    // The plugins as the program registers them; the log goes to a folder of the test's own.
    setenv("XDG_DATA_HOME", m_dir.c_str(), 1);
    // Declared before the plugins, so that it is destroyed after the EventPlugin that was given
    // it.
    framework::ListenerRegistry listeners;
    std::vector<std::unique_ptr<framework::Plugin>> plugins;
    plugins.push_back(framework::make_opener_plugin());
    plugins.push_back(framework::make_deep_link_plugin());
    plugins.push_back(std::make_unique<log::LogPlugin>());
    plugins.push_back(framework::make_updater_plugin({ .transport = {}, .executable = m_dir / "ombrix" }));
    plugins.push_back(framework::make_process_plugin());
    plugins.push_back(framework::make_fs_plugin());
    plugins.push_back(framework::make_dialog_plugin());
    plugins.push_back(std::make_unique<framework::EventPlugin>(listeners, std::vector<std::string> { "main" }));
    plugins.push_back(framework::make_path_plugin());
    plugins.push_back(framework::make_app_plugin());
    plugins.push_back(framework::make_resources_plugin());
    Names registered;
    for (auto& plugin : plugins)
        registered.add(*plugin);
    native.insert(registered.names.begin(), registered.names.end());

    called.insert(plugin_calls.begin(), plugin_calls.end());
    std::vector<std::string> missing;
    // Both inputs must be sorted alike, which std::set ensures. The comparison goes one way:
    // called {a_b, c_d} against native {a_b} gives missing {c_d}, while a native name the page
    // does not call is no failure.
    std::ranges::set_difference(called, native, std::back_inserter(missing));
    EXPECT_THAT(missing, ::testing::IsEmpty());
}

}
}
