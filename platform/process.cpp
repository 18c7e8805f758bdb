#include "platform/process.hpp"

#include "platform/fd.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <future>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <string_view>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <thread>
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

// Length of the valid UTF-8 sequence at the start of text, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view text)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (text.size() < 2)
            return 0;
        unsigned char second = byte(1);
        if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F))
            return 0;
        return continuation(1) && continuation(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (text.size() < 2)
            return 0;
        unsigned char second = byte(1);
        if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
            return 0;
        return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

// Every byte that does not start a valid sequence becomes U+FFFD.
void repair_utf8(std::string& line)
{
    auto is_ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
    if (std::all_of(line.begin(), line.end(), is_ascii))
        return;
    std::string repaired;
    repaired.reserve(line.size() + 8);
    std::string_view rest = line;
    while (!rest.empty()) {
        std::size_t length = utf8_sequence(rest);
        if (length == 0) {
            repaired += "\xEF\xBF\xBD";
            length = 1;
        } else {
            repaired.append(rest.substr(0, length));
        }
        rest.remove_prefix(length);
    }
    line = std::move(repaired);
}

// Cuts bytes of an incomplete sequence at the end, so a capped line does not end in U+FFFD.
void drop_partial_sequence(std::string& line)
{
    std::size_t end = line.size();
    std::size_t start = end;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(line[start - 1]) & 0xC0) == 0x80)
        --start;
    if (start == 0)
        return;
    unsigned char lead = static_cast<unsigned char>(line[start - 1]);
    if (lead < 0xC0)
        return;
    std::size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (end - (start - 1) < needed)
        line.resize(start - 1);
}

// Splits one stream into lines, keeping at most limit bytes of each.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t limit)
        : m_limit(std::max<std::size_t>(limit, 1))
    {
    }

    template<typename Emit>
    void feed(std::string_view data, Emit&& emit)
    {
        while (!data.empty()) {
            auto feed_at = data.find('\n');
            auto piece = data.substr(0, feed_at);
            take(piece);
            if (feed_at == std::string_view::npos)
                return;
            emit(finish());
            data.remove_prefix(feed_at + 1);
        }
    }

    template<typename Emit>
    void end(Emit&& emit)
    {
        if (!m_line.empty() || m_dropped > 0)
            emit(finish());
    }

private:
    void take(std::string_view piece)
    {
        if (piece.empty())
            return;
        m_last_was_cr = piece.back() == '\r';
        std::size_t room = m_limit > m_line.size() ? m_limit - m_line.size() : 0;
        std::size_t kept = std::min(room, piece.size());
        m_line.append(piece.substr(0, kept));
        m_dropped += piece.size() - kept;
    }

    std::string finish()
    {
        std::string line = std::move(m_line);
        m_line.clear();
        // A carriage return just past the limit is the line's end, not a lost byte.
        bool const only_cr_dropped = m_dropped == 1 && m_last_was_cr;
        if (m_dropped == 0 || only_cr_dropped) {
            if (!only_cr_dropped && !line.empty() && line.back() == '\r')
                line.pop_back();
            m_dropped = 0;
        } else {
            // The carriage return, if any, was among the dropped bytes.
            std::size_t dropped = m_dropped - (m_last_was_cr ? 1 : 0) + line.size();
            drop_partial_sequence(line);
            dropped -= line.size();
            repair_utf8(line);
            m_dropped = 0;
            m_last_was_cr = false;
            return line + fmt::format(" [line cut: {} more bytes dropped]", dropped);
        }
        m_last_was_cr = false;
        repair_utf8(line);
        return line;
    }

    std::size_t m_limit;
    std::string m_line;
    std::size_t m_dropped { 0 };
    bool m_last_was_cr { false };
};

struct Child;

// What an epoll registration points at.
struct Source {
    enum class Kind {
        out,
        err,
        exit,
        timer,
        wake,
    };
    Kind kind;
    Child* child;
};

struct Child {
    pid_t pid { -1 };
    Fd out, err, pidfd, timer;
    LineSplitter out_lines, err_lines;
    ProcessEvents events;
    std::optional<std::chrono::milliseconds> time_limit;
    std::optional<Result<ExitStatus>> outcome;
    bool timed_out { false };
    bool raw { false };
    // Its pipes are out of the epoll set while its gate is held.
    bool parked { false };
    Source out_source { Source::Kind::out, this };
    Source err_source { Source::Kind::err, this };
    Source exit_source { Source::Kind::exit, this };
    Source timer_source { Source::Kind::timer, this };

    explicit Child(std::size_t line_limit)
        : out_lines(line_limit)
        , err_lines(line_limit)
    {
    }

    bool done() const { return outcome.has_value() && !out && !err; }
};

class Reactor {
public:
    static Reactor& global()
    {
        // Never destroyed: children may outlive every static.
        static Reactor* reactor = new Reactor;
        return *reactor;
    }

    void adopt(std::unique_ptr<Child> child)
    {
        {
            std::lock_guard lock(m_mutex);
            m_incoming.push_back(std::move(child));
        }
        wake();
    }

    void wake()
    {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(m_wake.get(), &one, sizeof one);
    }

private:
    Reactor()
        : m_epoll(epoll_create1(EPOLL_CLOEXEC))
        , m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        watch(m_wake.get(), &m_wake_source);
        std::thread([this] { loop(); }).detach();
    }

    void watch(int fd, Source* source)
    {
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.ptr = source;
        epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, fd, &event);
    }

    void loop()
    {
        std::array<epoll_event, 64> ready;
        for (;;) {
            int count = epoll_wait(m_epoll.get(), ready.data(), static_cast<int>(ready.size()), -1);
            if (count < 0)
                continue; // EINTR
            for (int i = 0; i < count; ++i) {
                auto* source = static_cast<Source*>(ready[i].data.ptr);
                if (source->kind == Source::Kind::wake) {
                    take_incoming();
                    unpark_released();
                    continue;
                }
                handle(*source);
            }
            // Finished children are released after the batch: later events of the same batch
            // may still point at them.
            for (auto* child : m_finished)
                finish(child);
            m_finished.clear();
        }
    }

    void take_incoming()
    {
        std::uint64_t value;
        [[maybe_unused]] auto got = ::read(m_wake.get(), &value, sizeof value);
        std::vector<std::unique_ptr<Child>> incoming;
        {
            std::lock_guard lock(m_mutex);
            incoming.swap(m_incoming);
        }
        for (auto& owned : incoming) {
            Child* child = owned.release();
            watch(child->out.get(), &child->out_source);
            watch(child->err.get(), &child->err_source);
            watch(child->pidfd.get(), &child->exit_source);
            if (child->time_limit) {
                child->timer = Fd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
                itimerspec when {};
                auto ms = std::max<std::int64_t>(child->time_limit->count(), 1);
                when.it_value.tv_sec = ms / 1000;
                when.it_value.tv_nsec = (ms % 1000) * 1'000'000;
                timerfd_settime(child->timer.get(), 0, &when, nullptr);
                watch(child->timer.get(), &child->timer_source);
            }
        }
    }

    // Out of the set rather than with no events asked for: a hung-up pipe would still report.
    void park(Child& child)
    {
        if (child.parked)
            return;
        child.parked = true;
        for (Fd* fd : { &child.out, &child.err }) {
            if (*fd)
                epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, fd->get(), nullptr);
        }
        m_parked.push_back(&child);
    }

    void unpark_released()
    {
        std::erase_if(m_parked, [this](Child* child) {
            if (child->events.gate->held())
                return false;
            child->parked = false;
            if (child->out)
                watch(child->out.get(), &child->out_source);
            if (child->err)
                watch(child->err.get(), &child->err_source);
            return true;
        });
    }

    void handle(Source& source)
    {
        Child& child = *source.child;
        switch (source.kind) {
        case Source::Kind::out:
            read_stream(child, Stream::out);
            break;
        case Source::Kind::err:
            read_stream(child, Stream::err);
            break;
        case Source::Kind::exit:
            reap(child);
            break;
        case Source::Kind::timer:
            expire(child);
            break;
        case Source::Kind::wake:
            break;
        }
        if (child.done() && std::find(m_finished.begin(), m_finished.end(), &child) == m_finished.end()) {
            close_stream(child.timer);
            m_finished.push_back(&child);
        }
    }

    void deliver(Child& child, Stream stream, std::string line)
    {
        if (!child.events.on_line)
            return;
        try {
            child.events.on_line(stream, std::move(line));
        } catch (...) {
            // A throwing consumer must not take the reactor down with it.
        }
    }

    void read_stream(Child& child, Stream stream)
    {
        Fd& fd = stream == Stream::out ? child.out : child.err;
        LineSplitter& lines = stream == Stream::out ? child.out_lines : child.err_lines;
        if (!fd)
            return;
        if (child.events.gate && child.events.gate->held()) {
            park(child);
            return;
        }
        auto emit = [&](std::string line) { deliver(child, stream, std::move(line)); };
        ssize_t got = ::read(fd.get(), m_buffer.data(), m_buffer.size());
        if (got > 0 && child.raw) {
            deliver(child, stream, std::string(m_buffer.data(), static_cast<std::size_t>(got)));
            return;
        }
        if (got > 0) {
            lines.feed(std::string_view(m_buffer.data(), static_cast<std::size_t>(got)), emit);
            return;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        // End of the stream (or a read error, which ends it the same way).
        if (!child.raw)
            lines.end(emit);
        close_stream(fd);
    }

    void close_stream(Fd& fd)
    {
        if (!fd)
            return;
        epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, fd.get(), nullptr);
        fd.reset();
    }

    void reap(Child& child)
    {
        if (child.outcome)
            return;
        siginfo_t info {};
        int result;
        do {
            result = waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG);
        } while (result < 0 && errno == EINTR);
        if (result == 0 && info.si_pid == 0)
            return; // not ended yet
        close_stream(child.pidfd);
        // The timer stays while a pipe is open: the limit covers the whole run, and a
        // background grandchild may hold the pipes long after the child has gone.
        if (child.done())
            close_stream(child.timer);
        if (result < 0) {
            child.outcome = std::unexpected(from_errno("waitid", errno));
        } else if (child.timed_out) {
            child.outcome = timed_out_error(child);
        } else if (info.si_code == CLD_EXITED) {
            child.outcome = ExitStatus { ExitStatus::Kind::exited, info.si_status };
        } else {
            child.outcome = ExitStatus { ExitStatus::Kind::signaled, info.si_status };
        }
        if (child.timed_out) {
            // Whatever still holds the pipes (a grandchild that left the group) is not waited for.
            close_stream(child.out);
            close_stream(child.err);
        }
    }

    static std::unexpected<Error> timed_out_error(Child const& child)
    {
        return make_error(Code::unavailable,
            fmt::format("timed out after {} ms", child.time_limit ? child.time_limit->count() : 0));
    }

    void expire(Child& child)
    {
        close_stream(child.timer);
        if (child.done())
            return;
        child.timed_out = true;
        ::kill(-child.pid, SIGKILL);
        if (!child.outcome) {
            ::kill(child.pid, SIGKILL);
            return;
        }
        // The child has ended, something it left behind still holds the pipes.
        child.outcome = timed_out_error(child);
        close_stream(child.out);
        close_stream(child.err);
    }

    void finish(Child* child)
    {
        std::unique_ptr<Child> owned(child);
        std::erase(m_parked, child);
        if (!owned->events.on_exit)
            return;
        try {
            owned->events.on_exit(std::move(*owned->outcome));
        } catch (...) {
        }
    }

    Fd m_epoll;
    Fd m_wake;
    Source m_wake_source { Source::Kind::wake, nullptr };
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Child>> m_incoming;
    std::vector<Child*> m_finished;
    std::vector<Child*> m_parked;
    std::array<char, 64 * 1024> m_buffer {};
};

}

void ReadGate::release()
{
    m_held.store(false);
    Reactor::global().wake();
}

namespace {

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

    auto child = std::make_unique<Child>(options.line_limit);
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
    Reactor::global().adopt(std::move(child));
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
