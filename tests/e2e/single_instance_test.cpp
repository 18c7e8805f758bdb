// A second start of the real program hands its command line to the running window.

#include "platform/loopback.hpp"
#include "src/single_instance.hpp"
#include "tests/support/webdriver.hpp"

#include <csignal>
#include <filesystem>
#include <thread>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using nlohmann::json;

std::filesystem::path const program = ombrix::e2e::shipped_binary();

// Its exit status; -2 when it was still running after a generous bound (it opened a window
// of its own) and had to be ended.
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
    for (int i = 0; i < 600; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -2;
}

// Listens for the page's "single-instance" events, kept in window.__received.
void listen_for_later_starts(ombrix::e2e::AppSession& app)
{
    app.run_async(R"JS(
        const ipc = window.__OMBRIX_IPC__;
        window.__received = [];
        const callback = ipc.transformCallback((event) => window.__received.push(event.payload));
        await ipc.invoke("plugin:event|listen", { event: "single-instance", target: { kind: "Any" }, handler: callback });
    )JS");
}

json received_when(ombrix::e2e::AppSession& app, std::size_t count)
{
    return app.run_async(R"JS(
        for (let i = 0; i < 400 && window.__received.length < args[0]; i++)
            await new Promise((r) => setTimeout(r, 25));
        return window.__received;
    )JS", json::array({ count }));
}

TEST(SingleInstance, SecondStartReachesTheRunningWindow)
{
    auto app = ombrix::e2e::AppSession::start({ .binary = program });
    listen_for_later_starts(*app);

    auto const cwd = app->home();
    std::string const link = "ombrix://auth/callback?code=abc&state=1";
    // It forwards, ends with status 0 and opens no window of its own.
    EXPECT_EQ(run_second_start({ program.string(), link }, cwd), 0);

    auto const received = received_when(*app, 1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], (json { { "args", { program.string(), link } }, { "cwd", cwd.string() } }));
}

TEST(SingleInstance, WhileAnotherUserHoldsThePortLaterStartsReachTheOneInstance)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user";
    // Another user's program on the port, from before this user's first start.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t const stranger = ::fork();
    if (stranger == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(99);
        auto listener = ombrix::platform::listen_loopback(ombrix::single_instance_port, 8);
        char const ok = listener ? '1' : '0';
        (void)!::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    struct EndStranger {
        pid_t pid;
        ~EndStranger()
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } const end_stranger { stranger };
    ASSERT_EQ(ok, '1') << "the port is taken already";

    auto app = ombrix::e2e::AppSession::start({ .binary = program, .wait_for_free_instance_port = false });
    listen_for_later_starts(*app);
    auto const cwd = app->home();
    std::string const link = "ombrix://auth/callback?code=abc&state=2";
    // Each forwards through the runtime folder, ends with status 0 and opens no window.
    EXPECT_EQ(run_second_start({ program.string(), link }, cwd), 0);
    EXPECT_EQ(run_second_start({ program.string(), "--again" }, cwd), 0);

    auto const received = received_when(*app, 2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], (json { { "args", { program.string(), link } }, { "cwd", cwd.string() } }));
    EXPECT_EQ(received[1], (json { { "args", { program.string(), "--again" } }, { "cwd", cwd.string() } }));
}

}
