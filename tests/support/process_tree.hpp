#pragma once
// The processes a test or a benchmark started, read from /proc: their names and whether they
// descend from it (through the driver and the application).

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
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
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name may hold spaces and parentheses: the fields follow the last ')'.
    auto const close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    char state = 0;
    int parent = 0;
    std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent);
    return parent;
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
    std::vector<pid_t> found;
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        auto const name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t const pid = std::stoi(name);
        if (comm_of(pid) == "WebKitWebProces" && descends_from_us(pid))
            found.push_back(pid);
    }
    return found;
}

}
