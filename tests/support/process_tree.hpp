#pragma once
// The processes a test or a benchmark started, read from /proc: their names and whether they
// descend from it (through the driver and the application).

#include "tests/support/proc_scan.hpp"

#include <fmt/format.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace ombrix::e2e {

inline std::string comm_of(pid_t pid)
{
    std::ifstream in(fmt::format("/proc/{}/comm", pid));
    std::string name;
    std::getline(in, name);
    return name;
}

inline pid_t parent_of(pid_t pid)
{
    auto const stat = tests::proc_stat(pid);
    return stat ? stat->parent : 0;
}

inline bool descends_from_us(pid_t pid)
{
    for (int hops = 0; pid > 1 && hops < 16; ++hops) {
        pid = parent_of(pid);
        if (pid == ::getpid())
            return true;
    }
    return false;
}

// The web processes this process started.
inline std::vector<pid_t> web_processes()
{
    return tests::processes_where([](pid_t pid) { return comm_of(pid) == "WebKitWebProces" && descends_from_us(pid); });
}

}
