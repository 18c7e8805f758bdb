#include "platform/process.hpp"

#include "platform/fd.hpp"
#include "platform/paths.hpp"
#include "platform/reactor.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <future>
#include <memory>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ombrix::platform {

std::string exit_code_text(std::uint32_t code)
{
    if (code & 0x8000'0000u)
        return fmt::format("exit code: 0x{:x}", code);
    return fmt::format("exit code: {}", code);
}

std::string ExitStatus::text() const
{
    if (kind == Kind::exited)
        return exit_code_text(static_cast<std::uint32_t>(value));
    char const* name = sigabbrev_np(value);
    if (!name)
        return fmt::format("signal: {}", value);
    return fmt::format("signal: {} (SIG{})", value, name);
}

namespace {

// The system's text for an error code, in the form the page shows for a failed start.
Error os_error(int error_number)
{
    return Error { Code::io, fmt::format("{} (os error {})", std::strerror(error_number), error_number) };
}

// A set-up step of posix_spawn; these answer an error number rather than setting errno.
Result<void> spawn_step(int error_number, std::string_view step)
{
    if (error_number == 0)
        return {};
    return std::unexpected(from_errno(step, error_number));
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    int created = posix_spawn_file_actions_init(&actions);
    ~FileActions()
    {
        if (created == 0)
            posix_spawn_file_actions_destroy(&actions);
    }
};

struct Attributes {
    posix_spawnattr_t attributes;
    int created = posix_spawnattr_init(&attributes);
    ~Attributes()
    {
        if (created == 0)
            posix_spawnattr_destroy(&attributes);
    }
};

bool is_executable_file(std::string const& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> path_entry(std::optional<std::vector<std::string>> const& env)
{
    if (env) {
        for (auto const& entry : *env) {
            if (entry.starts_with("PATH="))
                return entry.substr(5);
        }
        return std::nullopt;
    }
    char const* ours = ::getenv("PATH");
    if (!ours)
        return std::nullopt;
    return std::string(ours);
}

Result<std::string> resolve_program(SpawnOptions const& options)
{
    auto const& program = options.program;
    if (program.empty())
        return make_error(Code::not_found, "program not found");
    if (program.find('/') != std::string::npos) {
        if (program.front() == '/' || options.cwd.empty())
            return program;
        // Relative to our folder, whatever the child's working folder is.
        std::array<char, 4096> here {};
        if (!::getcwd(here.data(), here.size()))
            return std::unexpected(os_error(errno));
        return std::string(here.data()) + "/" + program;
    }
    auto search = path_entry(options.env).value_or("/usr/local/bin:/usr/bin:/bin");
    for (auto const folder : path_search_folders(search)) {
        std::string candidate = std::string(folder) + "/" + program;
        if (is_executable_file(candidate))
            return candidate;
    }
    return make_error(Code::not_found, "program not found");
}

// The child would get each text only up to its first NUL, silently shortened.
Result<void> check_no_nul(SpawnOptions const& options)
{
    auto const holds_nul = [](std::string const& text) { return text.find('\0') != std::string::npos; };
    if (holds_nul(options.program))
        return make_error(Code::invalid_argument, "the program path holds a NUL character");
    for (std::size_t i = 0; i < options.args.size(); ++i)
        if (holds_nul(options.args[i]))
            return make_error(Code::invalid_argument, fmt::format("argument {} holds a NUL character", i + 1));
    if (options.env && std::any_of(options.env->begin(), options.env->end(), holds_nul))
        return make_error(Code::invalid_argument, "an environment entry holds a NUL character");
    if (holds_nul(options.cwd))
        return make_error(Code::invalid_argument, "the working folder holds a NUL character");
    return {};
}

Result<std::array<Fd, 2>> make_pipe()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return std::unexpected(os_error(errno));
    return std::array<Fd, 2> { Fd(ends[0]), Fd(ends[1]) };
}

}

Result<pid_t> spawn(SpawnOptions const& options, ProcessEvents events)
{
    TRY_VOID(check_no_nul(options));
    auto program = TRY(resolve_program(options));
    auto out_pipe = TRY(make_pipe());
    auto err_pipe = TRY(make_pipe());
    // The reactor reads without blocking; the child's ends stay blocking.
    for (auto const& ours : { out_pipe[0].get(), err_pipe[0].get() }) {
        if (::fcntl(ours, F_SETFL, O_NONBLOCK) != 0)
            return std::unexpected(from_errno("fcntl(O_NONBLOCK)", errno));
    }

    // A step that failed would leave the child in our folder or holding our descriptors.
    FileActions files;
    TRY_VOID(spawn_step(files.created, "posix_spawn_file_actions_init"));
    TRY_VOID(spawn_step(posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
        "posix_spawn_file_actions_addopen"));
    TRY_VOID(spawn_step(posix_spawn_file_actions_adddup2(&files.actions, out_pipe[1].get(), STDOUT_FILENO),
        "posix_spawn_file_actions_adddup2"));
    TRY_VOID(spawn_step(posix_spawn_file_actions_adddup2(&files.actions, err_pipe[1].get(), STDERR_FILENO),
        "posix_spawn_file_actions_adddup2"));
    if (!options.cwd.empty())
        TRY_VOID(spawn_step(posix_spawn_file_actions_addchdir_np(&files.actions, options.cwd.c_str()),
            "posix_spawn_file_actions_addchdir_np"));
    TRY_VOID(spawn_step(posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1),
        "posix_spawn_file_actions_addclosefrom_np"));

    Attributes attributes;
    TRY_VOID(spawn_step(attributes.created, "posix_spawnattr_init"));
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    for (int signal : { SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ })
        sigaddset(&defaults, signal);
    sigemptyset(&empty);
    TRY_VOID(spawn_step(posix_spawnattr_setsigdefault(&attributes.attributes, &defaults), "posix_spawnattr_setsigdefault"));
    TRY_VOID(spawn_step(posix_spawnattr_setsigmask(&attributes.attributes, &empty), "posix_spawnattr_setsigmask"));
    TRY_VOID(spawn_step(posix_spawnattr_setpgroup(&attributes.attributes, 0), "posix_spawnattr_setpgroup"));
    TRY_VOID(spawn_step(posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP),
        "posix_spawnattr_setflags"));

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (auto const& arg : options.args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> envp;
    if (options.env) {
        for (auto const& entry : *options.env)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }

    pid_t pid = 0;
    int error = posix_spawn(&pid, program.c_str(), &files.actions, &attributes.attributes, argv.data(),
        options.env ? envp.data() : environ);
    if (error != 0)
        return std::unexpected(os_error(error));

    auto child = std::make_unique<reactor::Child>(options.line_limit);
    child->pid = pid;
    child->raw = options.form == SpawnOptions::Form::bytes;
    child->out = std::move(out_pipe[0]);
    child->err = std::move(err_pipe[0]);
    child->pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    child->events = std::move(events);
    child->time_limit = options.time_limit;
    if (!child->pidfd) {
        // Without a pidfd nothing could tell us of its end; do not leave it running unseen.
        auto failure = os_error(errno);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
        return std::unexpected(failure);
    }
    // Our copies of the child's ends close here, so its end of output is seen as EOF.
    out_pipe[1].reset();
    err_pipe[1].reset();
    reactor::adopt(std::move(child));
    return pid;
}

namespace {

void append_capped(std::string& to, std::string const& piece, bool line)
{
    if (to.size() >= capture_limit)
        return;
    to.append(piece, 0, std::min(piece.size(), capture_limit - to.size()));
    if (line && to.size() < capture_limit)
        to += '\n';
}

}

Result<void> capture(SpawnOptions const& options, std::move_only_function<void(Result<Output>)> done)
{
    auto output = std::make_shared<Output>();
    ProcessEvents events;
    bool const lines = options.form == SpawnOptions::Form::lines;
    events.on_line = [output, lines](Stream stream, std::string piece) {
        append_capped(stream == Stream::out ? output->out : output->err, piece, lines);
    };
    events.on_exit = [output, done = std::move(done)](Result<ExitStatus> status) mutable {
        if (!status) {
            done(std::unexpected(std::move(status).error()));
            return;
        }
        output->status = *status;
        done(std::move(*output));
    };
    TRY(spawn(options, std::move(events)));
    return {};
}

Result<Output> run_to_completion(SpawnOptions const& options)
{
    std::promise<Result<Output>> promise;
    auto future = promise.get_future();
    auto started = capture(options, [&promise](Result<Output> result) { promise.set_value(std::move(result)); });
    if (!started)
        return std::unexpected(std::move(started).error());
    return future.get();
}

}
