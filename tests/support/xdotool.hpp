/*
 * Gives tests X11 input and window control by running the xdotool program and waiting for its exit
 * code.
 */
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ombrix::e2e {

// Runs xdotool with an argument list (under `timeout`, so that a search never hangs).
inline int xdotool(std::vector<std::string> args)
{
    std::vector<std::string> all { "timeout", "20", "xdotool" };
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : all)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Discards standard output only, so error messages still reach the test log.
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int const spawned = posix_spawnp(&pid, "timeout", &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A run cut off after 20 seconds returns 124, the code of `timeout`; -1 means it could not
    // start or died from a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}
