#pragma once
// Death tests that run afresh: the "threadsafe" style starts the test binary again for the
// statement, so the process layer's threads (which a fork would not copy) are made anew in
// it, and the test holds under --gtest_repeat. The new process runs the test's body from
// its top, so what it shares with the parent it finds through the environment.

#include "tests/support/proc_scan.hpp"
#include "tests/support/temp_dir.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace ombrix::tests {

inline void run_death_tests_afresh()
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
}

// The parent's folder, also in the child that runs the statement.
class DeathTestDir {
public:
    DeathTestDir()
    {
        if (char const* given = std::getenv(variable)) {
            m_path = given;
            return;
        }
        m_owned.emplace("ombrix-death");
        m_path = m_owned->path();
        ::setenv(variable, m_path.c_str(), 1);
    }
    ~DeathTestDir()
    {
        if (m_owned)
            ::unsetenv(variable);
    }
    DeathTestDir(DeathTestDir const&) = delete;
    DeathTestDir& operator=(DeathTestDir const&) = delete;

    std::filesystem::path const& path() const { return m_path; }
    // In the child, the checks after a death test (which end the earlier rows) are not its
    // business: it only runs up to its own statement.
    bool in_child() const { return !m_owned; }
    std::filesystem::path operator/(std::filesystem::path const& name) const { return m_path / name; }

private:
    static constexpr char const* variable = "OMBRIX_DEATH_TEST_DIR";
    std::optional<TempDir> m_owned;
    std::filesystem::path m_path;
};

// The living processes of a process group (zombies do not count: they run nothing).
inline std::vector<pid_t> living_in_group(pid_t group)
{
    return processes_where([&](pid_t pid) {
        auto const stat = proc_stat(pid);
        return proc_living(stat) && stat->group == group;
    });
}

// The living processes started with entry ("NAME=value") in their environment, as seen from
// here: a sandboxed child's own /proc numbers it otherwise, and hides the group it is in.
inline std::vector<pid_t> living_marked(std::string const& entry)
{
    return processes_where([&](pid_t pid) {
        auto const environment = proc_file(pid, "environ");
        return proc_living(proc_stat(pid)) && ('\0' + environment).find('\0' + entry + '\0') != std::string::npos;
    });
}

// The process group of the first living process marked with entry, once there is one; 0
// when none comes within the limit.
inline pid_t group_of_marked(std::string const& entry, std::chrono::seconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (pid_t const pid : living_marked(entry)) {
            if (auto const stat = proc_stat(pid); stat && stat->group > 0)
                return stat->group;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Waits, bounded, until the group holds at least count living processes (or none at all).
inline bool group_reaches(pid_t group, std::size_t count, std::chrono::seconds limit)
{
    if (group <= 0)
        return false;
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto const size = living_in_group(group).size();
        if (count == 0 ? size == 0 : size >= count)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Writes a number whole, by a rename, for wait_for_pid_file.
inline void write_pid_file(std::filesystem::path const& file, pid_t pid)
{
    auto const part = file.string() + ".part";
    std::ofstream(part) << pid;
    std::filesystem::rename(part, file);
}

// The number a script wrote into a file, once the file is there (written whole by a rename).
inline pid_t wait_for_pid_file(std::filesystem::path const& file, std::chrono::seconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

}
