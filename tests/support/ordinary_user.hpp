#pragma once
// Owner checks and file modes behave differently for root, which CI runs as. A test that
// calls also_as_ordinary_user() first runs once more, as "nobody", in a child started through
// setpriv; the parent's run stays the root run. The child runs from copies of this executable
// and of the stand-in's program in a folder of its own under /tmp, since the build folder may
// sit where only root can go (a clone in root's home folder).

#include "tests/support/stand_in_server.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <utility>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <pwd.h>
#include <stdexcept>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace ombrix::tests {

inline constexpr char const* ordinary_user_marker = "OMBRIX_TEST_AS_ORDINARY_USER";

// True in the run as "nobody".
inline bool is_ordinary_user_run() { return std::getenv(ordinary_user_marker) != nullptr; }

// Root's folder under /tmp that everyone may enter and read but only root may change, with
// copies of the programs the run as nobody starts; removed with them when it goes.
class ReachableCopies {
public:
    ReachableCopies()
    {
        std::string pattern = "/tmp/ombrix-as-nobody-XXXXXX";
        if (!::mkdtemp(pattern.data()) || ::chmod(pattern.c_str(), 0755) != 0)
            throw std::runtime_error("cannot make a folder for the run as nobody under /tmp");
        m_dir = pattern;
    }
    ~ReachableCopies()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    ReachableCopies(ReachableCopies const&) = delete;
    ReachableCopies& operator=(ReachableCopies const&) = delete;

    std::filesystem::path add(std::filesystem::path const& program)
    {
        auto const copy = m_dir / program.filename();
        std::filesystem::copy_file(program, copy);
        std::filesystem::permissions(copy, std::filesystem::perms(0755));
        return copy;
    }

private:
    std::filesystem::path m_dir;
};

// Why the run as nobody cannot be made on this machine, or nothing when it can.
inline std::optional<std::string> ordinary_user_run_unavailable()
{
    if (!::getpwnam("nobody"))
        return "there is no user nobody";
    struct statvfs tmp {};
    if (::statvfs("/tmp", &tmp) != 0)
        return "/tmp cannot be read";
    if (tmp.f_flag & ST_NOEXEC)
        return "/tmp is mounted noexec, so nobody has nowhere to run this test from";
    return std::nullopt;
}

// The run as nobody, started by start_as_ordinary_user() and waited for by wait() (or when it
// goes): a long test whose two runs share nothing can have them side by side.
class OrdinaryUserRun {
public:
    OrdinaryUserRun() = default;
    OrdinaryUserRun(OrdinaryUserRun&& other) noexcept
        : m_copies(std::move(other.m_copies))
        , m_pid(std::exchange(other.m_pid, -1))
        , m_reader(std::move(other.m_reader))
        , m_output(std::move(other.m_output))
    {
    }
    OrdinaryUserRun& operator=(OrdinaryUserRun&&) = delete;
    ~OrdinaryUserRun() { wait(); }

    void wait()
    {
        if (m_pid < 0)
            return;
        m_reader.join();
        int status = 0;
        ::waitpid(std::exchange(m_pid, -1), &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run as nobody failed:\n" << *m_output;
        // A filter that matched nothing also exits 0.
        EXPECT_NE(m_output->find("[  PASSED  ] 1 test"), std::string::npos) << *m_output;
        m_copies.reset();
    }

private:
    friend OrdinaryUserRun start_as_ordinary_user();
    std::unique_ptr<ReachableCopies> m_copies;
    pid_t m_pid { -1 };
    std::thread m_reader;
    std::shared_ptr<std::string> m_output { std::make_shared<std::string>() };
};

inline OrdinaryUserRun start_as_ordinary_user()
{
    OrdinaryUserRun run;
    if (::geteuid() != 0 || is_ordinary_user_run())
        return run;
    if (auto const why = ordinary_user_run_unavailable()) {
        testing::Test::RecordProperty("run_as_nobody", "left out: " + *why);
        std::cout << "The run as nobody is left out: " << *why << "\n";
        return run;
    }
    run.m_copies = std::make_unique<ReachableCopies>();
    auto const self = run.m_copies->add(std::filesystem::read_symlink("/proc/self/exe"));
    auto const stand_in = run.m_copies->add(stand_in_program());
    auto const* test = testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> args { "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", self.string(),
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name() };
    // The child's own folders: root's are closed to it.
    std::vector<std::string> env { std::string(ordinary_user_marker) + "=1", "HOME=/nonexistent", "TMPDIR=/tmp",
        std::string(stand_in_program_variable) + "=" + stand_in.string() };
    for (char** entry = environ; *entry; ++entry) {
        std::string_view const text(*entry);
        if (!text.starts_with("HOME=") && !text.starts_with("TMPDIR=") && !text.starts_with("XDG_")
            && !text.starts_with(std::string(stand_in_program_variable) + "="))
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
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe for the run as nobody";
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    pid_t pid = -1;
    int const spawned = ::posix_spawnp(&pid, "setpriv", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ADD_FAILURE() << "setpriv could not be started";
        return run;
    }
    run.m_pid = pid;
    run.m_reader = std::thread([fd = out[0], output = run.m_output] {
        char buffer[4096];
        for (;;) {
            auto const got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            output->append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
    });
    return run;
}

// The run as nobody first, then this one.
inline void also_as_ordinary_user() { start_as_ordinary_user().wait(); }

}
