// plugin:process|restart execs this program anew: the new image starts as the old one
// started, with the limit of open files the old one found, not the one it raised.

#include "framework/plugins/builtin_plugins.hpp"
#include "platform/process.hpp"
#include "tests/support/death_test.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/resource.h>

namespace {

using namespace ombrix;
using namespace ombrix::framework;

// One plugin registers here, so the bare command name, such as "restart", is key enough.
struct Context final : PluginContext {
    std::map<std::string, PluginCommand, std::less<>> commands;

    void add_command(std::string_view command, RunOn, PluginCommand handler) override
    {
        commands[std::string(command)] = std::move(handler);
    }
    nlohmann::json const& settings() const override
    {
        static nlohmann::json const none;
        return none;
    }
    AppHandle app() const override { return {}; }
    void add_page_script(std::string) override { }
    void set_link_opener(LinkOpener) override { }
};

TEST(ProcessPluginDeathTest, TheRestartedImageStartsWithTheLimitOfOpenFilesWeStartedWith)
{
    tests::run_death_tests_afresh();
    tests::DeathTestDir dir;
    auto const report = dir / "limit";
    // The restarted image is this test's child once more: it reports what it started with.
    if (std::getenv("OMBRIX_RESTARTED")) {
        rlimit limit {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // The temporary stream closes at the end of this statement, which writes the number out;
        // _Exit below flushes no streams.
        std::ofstream(report) << limit.rlim_cur;
        std::_Exit(0);
    }
    rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // With a hard limit of 256 the raised limit would equal the starting one, and the report could
    // not tell them apart.
    if (limit.rlim_max <= 256)
        GTEST_SKIP() << "the hard limit of open files leaves no room";
    // Each way to fail has its own exit code: 2 for the limits, 3 for the plugin, 4 for a reply, 5
    // for a restart that just returns. A successful exec does not come back, so 0 has to come from
    // the restarted image.
    auto const statement = [&] {
        // The soft limit drops to a known 256 before it is raised, so a restart that kept the
        // raised limit would report another number.
        rlimit const low { 256, limit.rlim_max };
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0 || !platform::raise_open_file_limit())
            std::_Exit(2);
        ::setenv("OMBRIX_RESTARTED", "1", 1);
        Context context;
        auto plugin = make_process_plugin();
        if (!plugin->initialize(context))
            std::_Exit(3);
        Invoke invoke { .name = "plugin:process|restart", .reply = Reply([](bool, std::string payload) {
            std::fprintf(stderr, "%s\n", payload.c_str());
            std::_Exit(4);
        }) };
        context.commands.at("restart")(invoke);
        std::_Exit(5);
    };
    EXPECT_EXIT(statement(), ::testing::ExitedWithCode(0), "");
    if (dir.in_child())
        return;
    std::ifstream in(report);
    std::string started;
    in >> started;
    // A report that was never written leaves the string empty, which fails here too.
    EXPECT_EQ(started, "256");
}

}
