#pragma once
// The processes seen in /proc, for tests that look for what a run left behind. Reads go
// through the system's calls or fail quietly: a process that ends meanwhile drops out of the
// answer, it does not fail the test.

#include <cstddef>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace ombrix::tests {

struct ProcStat {
    char state = 0; // 'Z' for a zombie, 'X' for one being taken away
    pid_t parent = 0;
    pid_t group = 0;
};

// pid (comm) state ppid pgrp ...; the name may hold anything but ends at the last ')'.
inline std::optional<ProcStat> proc_stat(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return std::nullopt;
    auto const close = line.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    ProcStat stat;
    if (!(fields >> stat.state))
        return std::nullopt;
    fields >> stat.parent >> stat.group;
    return stat;
}

inline bool proc_living(std::optional<ProcStat> const& stat)
{
    return stat && stat->state != 'Z' && stat->state != 'X';
}

// One of a process's /proc files (cmdline, environ) whole, empty when it is gone.
inline std::string proc_file(pid_t pid, char const* file)
{
    std::string text;
    int const fd = ::open(("/proc/" + std::to_string(pid) + "/" + file).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return text;
}

// The processes for which keep(pid) holds.
template <typename Keep>
std::vector<pid_t> processes_where(Keep keep)
{
    std::vector<pid_t> found;
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator("/proc", error)) {
        auto const name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t const pid = std::stoi(name);
        if (keep(pid))
            found.push_back(pid);
    }
    return found;
}

// The processes, zombies left out, whose command line holds the marker.
inline std::vector<pid_t> processes_marked(std::string const& marker)
{
    return processes_where([&](pid_t pid) {
        if (proc_file(pid, "cmdline").find(marker) == std::string::npos)
            return false;
        auto const stat = proc_stat(pid);
        return !stat || stat->state != 'Z';
    });
}

}
