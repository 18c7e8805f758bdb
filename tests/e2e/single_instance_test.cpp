// A second start of the real program hands its command line to the running window.

#include "tests/support/webdriver.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using nlohmann::json;

std::filesystem::path const program = ombrix::e2e::shipped_binary();

int run_second_start(std::vector<std::string> args, std::filesystem::path const& cwd)
{
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    int const spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, SecondStartReachesTheRunningWindow)
{
    auto app = ombrix::e2e::AppSession::start({ .binary = program });
    app->run_async(R"JS(
        const ipc = window.__OMBRIX_IPC__;
        window.__received = [];
        const callback = ipc.transformCallback((event) => window.__received.push(event.payload));
        await ipc.invoke("plugin:event|listen", { event: "single-instance", target: { kind: "Any" }, handler: callback });
    )JS");

    auto const cwd = app->home();
    std::string const link = "ombrix://auth/callback?code=abc&state=1";
    // It forwards, ends with status 0 and opens no window of its own.
    EXPECT_EQ(run_second_start({ program.string(), link }, cwd), 0);

    auto const received = app->run_async(R"JS(
        for (let i = 0; i < 400 && window.__received.length === 0; i++)
            await new Promise((r) => setTimeout(r, 25));
        return window.__received;
    )JS");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], (json { { "args", { program.string(), link } }, { "cwd", cwd.string() } }));
}

}
