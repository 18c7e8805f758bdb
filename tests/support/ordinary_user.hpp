#pragma once
// Owner checks and file modes behave differently for root, which CI runs as. A test that
// calls also_as_ordinary_user() first runs once more, as "nobody", in a child of its own
// executable started through setpriv; the parent's run stays the root run.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace ombrix::tests {

inline constexpr char const* ordinary_user_marker = "OMBRIX_TEST_AS_ORDINARY_USER";

// True in the run as "nobody".
inline bool is_ordinary_user_run() { return std::getenv(ordinary_user_marker) != nullptr; }

inline void also_as_ordinary_user()
{
    if (::geteuid() != 0 || is_ordinary_user_run())
        return;
    auto const* test = testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> args { "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
        std::filesystem::read_symlink("/proc/self/exe").string(),
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name() };
    // The child's own folders: root's are closed to it.
    std::vector<std::string> env { std::string(ordinary_user_marker) + "=1", "HOME=/nonexistent", "TMPDIR=/tmp" };
    for (char** entry = environ; *entry; ++entry) {
        std::string_view const text(*entry);
        if (!text.starts_with("HOME=") && !text.starts_with("TMPDIR=") && !text.starts_with("XDG_"))
            env.emplace_back(text);
    }
    std::vector<char*> argv, envp;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    pid_t pid = -1;
    int const spawned = ::posix_spawnp(&pid, "setpriv", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string output;
    char buffer[4096];
    while (spawned == 0) {
        auto const got = ::read(out[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    ASSERT_EQ(spawned, 0) << "setpriv could not be started";
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run as nobody failed:\n" << output;
    // A filter that matched nothing also exits 0.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}
