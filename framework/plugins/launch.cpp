#include "framework/plugins/launch.hpp"

#include "framework/log/log.hpp"
#include "framework/runtime/runtime.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ombrix::framework {

namespace {

struct FileActions {
    posix_spawn_file_actions_t actions;
    int status = posix_spawn_file_actions_init(&actions);
    ~FileActions()
    {
        if (status == 0)
            posix_spawn_file_actions_destroy(&actions);
    }
};

struct Attributes {
    posix_spawnattr_t attributes;
    int status = posix_spawnattr_init(&attributes);
    ~Attributes()
    {
        if (status == 0)
            posix_spawnattr_destroy(&attributes);
    }
};

}

Result<void> launch_detached(std::string const& program, std::vector<std::string> const& args)
{
    // The set-up calls return an error number; a child started without its set-up could
    // inherit our descriptors or signal state.
    auto check = [](char const* call, int error) -> Result<void> {
        if (error != 0)
            return std::unexpected(from_errno(call, error));
        return {};
    };
    FileActions files;
    TRY_VOID(check("posix_spawn_file_actions_init", files.status));
    TRY_VOID(check("posix_spawn_file_actions_addopen", posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)));
    TRY_VOID(check("posix_spawn_file_actions_addopen", posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0)));
    TRY_VOID(check("posix_spawn_file_actions_addclosefrom_np", posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1)));

    Attributes attributes;
    TRY_VOID(check("posix_spawnattr_init", attributes.status));
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    TRY_VOID(check("posix_spawnattr_setsigdefault", posix_spawnattr_setsigdefault(&attributes.attributes, &defaults)));
    TRY_VOID(check("posix_spawnattr_setsigmask", posix_spawnattr_setsigmask(&attributes.attributes, &empty)));
    TRY_VOID(check("posix_spawnattr_setflags", posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)));

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto const& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int error = posix_spawnp(&pid, program.c_str(), &files.actions, &attributes.attributes, argv.data(), environ);
    if (error != 0)
        return std::unexpected(from_errno("posix_spawnp " + program, error));

    asio::post(Runtime::global().blocking(), [pid, program] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return;
        log::warn("opener", "{} ended with status {}", program, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    });
    return {};
}

}
