#include "platform/process.hpp"

#include "platform/environment.hpp"

#include "platform/close_from.hpp"
#include "platform/fd.hpp"
#include "platform/group_keeper.hpp"
#include "platform/paths.hpp"
#include "platform/reactor.hpp"
#include "platform/sandbox.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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
    std::array<Fd, 2> pipe { Fd(ends[0]), Fd(ends[1]) };
    // Above the standard three, so that putting the child's ends in place never closes one.
    for (auto& end : pipe) {
        if (end.get() > STDERR_FILENO)
            continue;
        int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0)
            return std::unexpected(os_error(errno));
        end = Fd(moved);
    }
    return pipe;
}

// What the child needs between clone and exec, all made before: it shares our memory while
// our other threads run on, so it must not allocate, lock or touch anything else of ours.
struct ChildSetup {
    char const* program;
    char* const* argv;
    char* const* envp;
    char const* cwd; // null: ours
    int out;
    int err;
    pid_t parent;
    bool tied;
    int keeper; // tied: the socket the group is announced on
    // Handed over as descriptors 3, 4, ... in this order (all above them in our table), -1
    // ending the list: the sandbox tool's arguments, the exec helper's image, its report
    // socket and its list of paths to keep.
    std::array<int, 4> handed;
    bool restore_file_limit;
    rlimit file_limit;
    int error; // set by the child when a step or the exec failed
};

[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void child_failed(ChildSetup& setup)
{
    setup.error = errno;
    ::_exit(127);
}

__attribute__((no_sanitize("address", "undefined"))) int child_main(void* data)
{
    auto& setup = *static_cast<ChildSetup*>(data);
    // Every signal at its default: a handler of ours must not run in here, an ignored one
    // is not the child's business. The C library refuses its own few, which exec resets.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP)
            ::sigaction(signal, &action, nullptr);
    }
    if (::setpgid(0, 0) != 0)
        child_failed(setup);
    if (setup.tied) {
        // Before anything else can run in the group: the keeper ends it if we go.
        if (!group_keeper::announce(setup.keeper))
            child_failed(setup);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            child_failed(setup);
        // We may have died before the signal was asked for; it would never come.
        if (::getppid() != setup.parent)
            ::_exit(127);
    }
    if (setup.cwd && ::chdir(setup.cwd) != 0)
        child_failed(setup);
    int null = ::open("/dev/null", O_RDONLY);
    if (null < 0)
        child_failed(setup);
    if ((null != STDIN_FILENO && ::dup2(null, STDIN_FILENO) < 0) || ::dup2(setup.out, STDOUT_FILENO) < 0
        || ::dup2(setup.err, STDERR_FILENO) < 0)
        child_failed(setup);
    int next = STDERR_FILENO + 1;
    for (int const from : setup.handed) {
        if (from < 0)
            break;
        // dup2 leaves the copy open across the exec.
        if (::dup2(from, next++) < 0)
            child_failed(setup);
    }
    close_descriptors_from(next);
    // Programs that loop over every possible descriptor, or use select(), expect the
    // limit they would have got without us.
    if (setup.restore_file_limit)
        ::setrlimit(RLIMIT_NOFILE, &setup.file_limit);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(setup.program, setup.argv, setup.envp);
    child_failed(setup);
}

// The limit of open files we started with, once raise_open_file_limit has raised ours.
std::mutex file_limit_mutex;
std::optional<rlim_t> started_file_limit;

std::optional<rlim_t> child_file_limit()
{
    std::lock_guard lock(file_limit_mutex);
    return started_file_limit;
}

// Long-lived threads start the children: the parent-death signal follows the thread that
// started the child, not the process, so none of them ever ends. Each start holds one
// until the child has called exec; a child stuck before it (its working folder on a hung
// mount) holds only its own start, and the next start takes another thread, made when
// none is free. Every signal stays blocked on them, so none is handled between clone and
// the child's own reset.
class Spawner {
public:
    static Spawner& global()
    {
        static Spawner* spawner = new Spawner;
        return *spawner;
    }

    Result<pid_t> run(ChildSetup& setup)
    {
        Job job { &setup, {} };
        auto done = job.result.get_future();
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(&job);
            if (m_jobs.size() > m_idle)
                add_thread();
        }
        m_wake.notify_one();
        return done.get();
    }

private:
    struct Job {
        ChildSetup* setup;
        std::promise<Result<pid_t>> result;
    };

    void add_thread()
    {
        sigset_t all, previous;
        sigfillset(&all);
        // The thread takes the mask it is created with.
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        std::thread([this] { loop(); }).detach();
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        // Counted as free from now on, so that the job it is made for does not make another.
        ++m_idle;
    }

    void loop()
    {
        for (;;) {
            Job* job = nullptr;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return !m_jobs.empty(); });
                --m_idle;
                job = m_jobs.front();
                m_jobs.pop_front();
            }
            job->result.set_value(start(*job->setup));
            std::lock_guard lock(m_mutex);
            ++m_idle;
        }
    }

    Result<pid_t> start(ChildSetup& setup)
    {
        if (setup.tied)
            setup.keeper = TRY(group_keeper::channel());
        constexpr std::size_t stack_size = 256 * 1024;
        void* stack = ::mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (stack == MAP_FAILED)
            return std::unexpected(os_error(errno));
        setup.error = 0;
        // Like vfork: this thread goes on once the child has called exec or ended.
        pid_t pid = ::clone(child_main, static_cast<char*>(stack) + stack_size, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
        int const clone_error = errno;
        ::munmap(stack, stack_size);
        if (pid < 0)
            return std::unexpected(os_error(clone_error));
        if (setup.error != 0) {
            if (setup.tied)
                group_keeper::forget(pid);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
            return std::unexpected(os_error(setup.error));
        }
        return pid;
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job*> m_jobs;
    // Threads waiting for a job, and those made for one they have not taken yet.
    std::size_t m_idle { 0 };
};

}

Result<void> raise_open_file_limit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::unexpected(from_errno("getrlimit(RLIMIT_NOFILE)", errno));
    rlim_t target = limit.rlim_max;
    if (target == RLIM_INFINITY) {
        // The kernel takes no more than its own ceiling.
        target = 1024 * 1024;
        std::ifstream("/proc/sys/fs/nr_open") >> target;
    }
    if (limit.rlim_cur >= target)
        return {};
    std::lock_guard lock(file_limit_mutex);
    rlimit const raised { target, limit.rlim_max };
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
        return std::unexpected(from_errno("setrlimit(RLIMIT_NOFILE)", errno));
    if (!started_file_limit)
        started_file_limit = limit.rlim_cur;
    return {};
}

Result<void> restore_open_file_limit()
{
    std::lock_guard lock(file_limit_mutex);
    if (!started_file_limit)
        return {};
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::unexpected(from_errno("getrlimit(RLIMIT_NOFILE)", errno));
    rlimit const started { std::min(*started_file_limit, limit.rlim_max), limit.rlim_max };
    if (::setrlimit(RLIMIT_NOFILE, &started) != 0)
        return std::unexpected(from_errno("setrlimit(RLIMIT_NOFILE)", errno));
    return {};
}

namespace {

// Descriptors handed to a child are placed at 3 and up; their sources stay clear of those.
constexpr int handed_floor = 10;

Result<void> move_above_handed(Fd& file)
{
    if (file.get() >= handed_floor)
        return {};
    int const moved = ::fcntl(file.get(), F_DUPFD_CLOEXEC, handed_floor);
    if (moved < 0)
        return std::unexpected(from_errno("fcntl(F_DUPFD_CLOEXEC)", errno));
    file = Fd(moved);
    return {};
}

// NUL-separated words in a memory file: thousands of them would not fit an argument list.
Result<Fd> words_file(char const* name, std::vector<std::string> const& words)
{
    std::string text;
    for (auto const& word : words)
        text.append(word).push_back('\0');
    Fd file(::memfd_create(name, MFD_CLOEXEC));
    if (!file)
        return std::unexpected(from_errno("memfd_create", errno));
    TRY_VOID(move_above_handed(file));
    for (std::size_t written = 0; written < text.size();) {
        ssize_t const put = ::write(file.get(), text.data() + written, text.size() - written);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return std::unexpected(from_errno("write", errno));
        written += static_cast<std::size_t>(put);
    }
    if (::lseek(file.get(), 0, SEEK_SET) != 0)
        return std::unexpected(from_errno("lseek", errno));
    return file;
}

// The exec helper (platform/exec_helper.c), carried inside the program and run by the
// sandbox tool from a sealed memory file: /proc/self/fd/4 inside.
extern "C" char const ombrix_exec_helper_image[];
extern "C" char const ombrix_exec_helper_image_end[];

constexpr int helper_image_at = STDERR_FILENO + 2;

// Made once; read-only, so that nothing holds it open for writing when it is run.
Result<int> exec_helper_image()
{
    static std::mutex mutex;
    static Fd image;
    std::lock_guard lock(mutex);
    if (image)
        return image.get();
    // Asked to be executable where the system makes memory files unexecutable by default;
    // a kernel that does not know the flag makes them executable anyway.
    constexpr unsigned executable = 0x10; // MFD_EXEC
    Fd file(::memfd_create("ombrix-exec-helper", MFD_CLOEXEC | MFD_ALLOW_SEALING | executable));
    if (!file && errno == EINVAL)
        file = Fd(::memfd_create("ombrix-exec-helper", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file)
        return std::unexpected(from_errno("memfd_create", errno));
    std::string_view const bytes(ombrix_exec_helper_image, ombrix_exec_helper_image_end);
    for (std::size_t written = 0; written < bytes.size();) {
        ssize_t const put = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return std::unexpected(from_errno("write", errno));
        written += static_cast<std::size_t>(put);
    }
    if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return std::unexpected(from_errno("fcntl(F_ADD_SEALS)", errno));
    Fd reading(::open(fmt::format("/proc/self/fd/{}", file.get()).c_str(), O_RDONLY | O_CLOEXEC));
    if (!reading)
        return std::unexpected(from_errno("open the exec helper", errno));
    TRY_VOID(move_above_handed(reading));
    image = std::move(reading);
    return image.get();
}

}

namespace reactor {

// The helper's report of the exec inside, read once the tool has ended (so nothing here
// waits): the exec's errno, or nothing when it ran the program or the tool ended before it
// ran the helper (the start is then the tool's, and its exit says why).
std::optional<Error> exec_helper_error(int socket)
{
    char byte;
    iovec io { .iov_base = &byte, .iov_len = 1 };
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] {};
    msghdr message {};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    auto const* header = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
        return std::nullopt;
    int received;
    std::memcpy(&received, CMSG_DATA(header), sizeof received);
    Fd status(received);
    // Its writing end went with the helper's exec or its end; never waited on all the same.
    ::fcntl(status.get(), F_SETFL, O_NONBLOCK);
    // errno and step (platform/exec_helper.c), then the path a bind was for.
    struct {
        int error;
        int step;
        char path[4096];
    } said {};
    do {
        got = ::read(status.get(), &said, sizeof said);
    } while (got < 0 && errno == EINTR);
    constexpr auto head = static_cast<ssize_t>(2 * sizeof(int));
    if (got < head || said.error == 0)
        return std::nullopt;
    auto const text = os_error(said.error).message;
    switch (said.step) {
    case 1:
        return Error { Code::io,
            fmt::format("{} cannot be kept read-only for the child: {}", std::string_view(said.path, static_cast<std::size_t>(got - head)), text) };
    case 2: return Error { Code::io, fmt::format("the sandbox's list of kept files cannot be read: {}", text) };
    case 3: return Error { Code::io, fmt::format("the child's capabilities cannot be dropped: {}", text) };
    default: return os_error(said.error);
    }
}

}

Result<pid_t> spawn(SpawnOptions const& options, ProcessEvents events)
{
    TRY_VOID(check_no_nul(options));
    auto program = TRY(resolve_program(options));
    Fd arguments;
    Fd kept;
    int image = -1;
    // Ours, and the helper's end.
    Fd report;
    Fd helper_report;
    std::string tool;
    if (options.sandbox && !sandbox::unavailable()) {
        // The kernel decides what runs, inside, where the helper reports its answer.
        arguments = TRY(words_file("sandbox-arguments", sandbox::arguments(options.sandbox->writable, options.sandbox->hidden)));
        std::vector<std::string> paths;
        paths.reserve(options.sandbox->kept.size());
        for (auto const& path : options.sandbox->kept)
            paths.push_back(path.string());
        kept = TRY(words_file("sandbox-kept", paths));
        image = TRY(exec_helper_image());
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            return std::unexpected(from_errno("socketpair", errno));
        report = Fd(ends[0]);
        helper_report = Fd(ends[1]);
        TRY_VOID(move_above_handed(helper_report));
        tool = sandbox::tool().string();
    }
    auto out_pipe = TRY(make_pipe());
    auto err_pipe = TRY(make_pipe());
    // The reactor reads without blocking; the child's ends stay blocking.
    for (auto const& ours : { out_pipe[0].get(), err_pipe[0].get() }) {
        if (::fcntl(ours, F_SETFL, O_NONBLOCK) != 0)
            return std::unexpected(from_errno("fcntl(O_NONBLOCK)", errno));
        // What a held child has written and no one has read yet still goes out before its end:
        // a smaller pipe keeps that short (a system that refuses keeps its own size).
        if (events.gate)
            ::fcntl(ours, F_SETPIPE_SZ, static_cast<int>(gated_pipe_bytes));
    }

    std::vector<char*> argv;
    std::string const descriptor = std::to_string(STDERR_FILENO + 1);
    std::string const helper = fmt::format("/proc/self/fd/{}", helper_image_at);
    if (arguments) {
        // The tool, the helper, then the program under its resolved name.
        for (auto const* word : { tool.c_str(), "--args", descriptor.c_str(), "--", helper.c_str(), program.c_str() })
            argv.push_back(const_cast<char*>(word));
    } else {
        argv.push_back(const_cast<char*>(options.program.c_str()));
    }
    for (auto const& arg : options.args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // Without one of its own, the child gets ours less what we set for ourselves alone.
    auto const inherited = options.env ? std::vector<std::string> {} : child_environment();
    std::vector<char*> envp;
    for (auto const& entry : options.env ? *options.env : inherited)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    ChildSetup setup {
        .program = arguments ? tool.c_str() : program.c_str(),
        .argv = argv.data(),
        .envp = envp.data(),
        .cwd = options.cwd.empty() ? nullptr : options.cwd.c_str(),
        .out = out_pipe[1].get(),
        .err = err_pipe[1].get(),
        .parent = ::getpid(),
        .tied = options.lifetime == SpawnOptions::Lifetime::tied,
        .keeper = -1,
        .handed = arguments ? std::array { arguments.get(), image, helper_report.get(), kept.get() } : std::array { -1, -1, -1, -1 },
        .restore_file_limit = false,
        .file_limit = {},
        .error = 0,
    };
    if (auto started = child_file_limit()) {
        rlimit now {};
        if (::getrlimit(RLIMIT_NOFILE, &now) == 0) {
            setup.restore_file_limit = true;
            setup.file_limit = { std::min(*started, now.rlim_max), now.rlim_max };
        }
    }
    auto pid = TRY(Spawner::global().run(setup));
    // Only the tool and the helper hold the helper's end now: its report is read at the end.
    helper_report.reset();

    auto child = std::make_unique<reactor::Child>(options.line_limit);
    child->pid = pid;
    child->raw = options.form == SpawnOptions::Form::bytes;
    child->out = std::move(out_pipe[0]);
    child->err = std::move(err_pipe[0]);
    child->pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    child->events = std::move(events);
    child->time_limit = options.time_limit;
    child->tied = options.lifetime == SpawnOptions::Lifetime::tied;
    child->sandboxed = static_cast<bool>(arguments);
    child->report = std::move(report);
    if (!child->pidfd) {
        // Without a pidfd nothing could tell us of its end; do not leave it running unseen.
        auto failure = os_error(errno);
        ::kill(pid, SIGKILL);
        if (options.lifetime == SpawnOptions::Lifetime::tied)
            group_keeper::forget(pid);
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
    events.on_line = [output, lines](Stream stream, OutputLine piece) {
        append_capped(stream == Stream::out ? output->out : output->err, std::move(piece).shown(), lines);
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
