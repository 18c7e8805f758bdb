#include "platform/reactor.hpp"

#include "platform/group_keeper.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <fmt/format.h>
#include <mutex>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ombrix::platform {

namespace reactor {

namespace {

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
            int count = epoll_wait(m_epoll.get(), ready.data(), static_cast<int>(ready.size()), wait_ms());
            for (int i = 0; i < count; ++i) {
                auto* source = static_cast<Source*>(ready[i].data.ptr);
                if (source->kind == Source::Kind::wake) {
                    take_incoming();
                    unpark_released();
                    continue;
                }
                handle(*source);
            }
            // EINTR and the time-out land here too.
            check_deadlines();
            // Finished children are released after the batch: later events of the same batch
            // may still point at them.
            for (auto* child : m_finished)
                finish(child);
            m_finished.clear();
        }
    }

    // The nearest deadline that can act: a parked child's quiet period and read limit do
    // not run.
    std::optional<Child::Time> next_deadline(Child const& child) const
    {
        std::optional<Child::Time> next = child.limit_at;
        for (auto const& at : { child.quiet_at, child.release_at }) {
            if (at && !child.parked && (!next || *at < *next))
                next = at;
        }
        return next;
    }

    int wait_ms() const
    {
        std::optional<Child::Time> nearest;
        for (auto const* child : m_children) {
            auto next = next_deadline(*child);
            if (next && (!nearest || *next < *nearest))
                nearest = next;
        }
        if (!nearest)
            return -1;
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(*nearest - std::chrono::steady_clock::now()).count();
        return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
    }

    void check_deadlines()
    {
        auto const now = std::chrono::steady_clock::now();
        for (auto* child : m_children) {
            if (child->limit_at && *child->limit_at <= now)
                expire(*child);
            bool const quiet = child->quiet_at && *child->quiet_at <= now;
            bool const late = child->release_at && *child->release_at <= now;
            if (!child->parked && (quiet || late))
                let_go(*child);
            mark_if_done(*child);
        }
    }

    void mark_if_done(Child& child)
    {
        if (child.done() && std::find(m_finished.begin(), m_finished.end(), &child) == m_finished.end()) {
            release_number(child);
            child.limit_at.reset();
            child.quiet_at.reset();
            child.release_at.reset();
            m_finished.push_back(&child);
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
            m_children.push_back(child);
            watch(child->out.get(), &child->out_source);
            watch(child->err.get(), &child->err_source);
            watch(child->pidfd.get(), &child->exit_source);
            if (child->time_limit)
                child->limit_at = std::chrono::steady_clock::now() + std::max(*child->time_limit, std::chrono::milliseconds(1));
        }
    }

    // Out of the set rather than with no events asked for: a hung-up pipe would still report.
    void park(Child& child)
    {
        if (child.parked)
            return;
        child.parked = true;
        child.parked_at = std::chrono::steady_clock::now();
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
            // The time it was held back does not count as quiet, nor against the read limit.
            auto const now = std::chrono::steady_clock::now();
            if (child->quiet_at)
                child->quiet_at = now + exit_quiet_period;
            if (child->release_at && child->parked_at)
                *child->release_at += now - *child->parked_at;
            child->parked_at.reset();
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
        case Source::Kind::wake:
            break;
        }
        mark_if_done(child);
    }

    void deliver(Child& child, Stream stream, OutputLine line)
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
        auto emit = [&](OutputLine line) { deliver(child, stream, std::move(line)); };
        // A held child's read is one pipe's worth: the hold is looked at between reads.
        auto const want = child.events.gate ? std::min(m_buffer.size(), gated_pipe_bytes) : m_buffer.size();
        ssize_t got = ::read(fd.get(), m_buffer.data(), want);
        if (got > 0 && child.quiet_at)
            child.quiet_at = std::chrono::steady_clock::now() + exit_quiet_period;
        if (got > 0 && child.raw) {
            deliver(child, stream, { .text = std::string(m_buffer.data(), static_cast<std::size_t>(got)) });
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
        // Looked at first and reaped after: while the child is a zombie its number can name
        // no other group, so the keeper lets go of it before it could.
        do {
            result = waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (result < 0 && errno == EINTR);
        if (result == 0 && info.si_pid == 0)
            return; // not ended yet
        // Left a zombie until the run has ended: its number then names the group for as long
        // as the keeper lists it, and what the group still holds the pipes with is ended with us.
        child.unreaped = result == 0;
        close_stream(child.pidfd);
        // What the child left running may hold the pipes for as long as it lives: they are
        // read on until they have been quiet for a moment, or for a while at most if it
        // keeps writing. The time limit still covers them.
        if (child.out || child.err) {
            auto const now = std::chrono::steady_clock::now();
            child.quiet_at = now + exit_quiet_period;
            child.release_at = now + exit_read_limit;
        }
        if (child.done())
            child.limit_at.reset();
        if (result < 0) {
            child.outcome = std::unexpected(from_errno("waitid", errno));
        } else if (auto failed = child.report ? exec_helper_error(child.report.get()) : std::nullopt) {
            child.outcome = std::unexpected(std::move(*failed));
        } else if (child.timed_out) {
            child.outcome = timed_out_error(child);
        } else if (info.si_code == CLD_EXITED && child.sandboxed && info.si_status > 128 && info.si_status < 128 + NSIG) {
            child.outcome = ExitStatus { ExitStatus::Kind::signaled, info.si_status - 128 };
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

    // The keeper lets go of the group before the number is free to name another.
    static void release_number(Child& child)
    {
        if (!child.unreaped)
            return;
        if (child.tied)
            group_keeper::forget(child.pid);
        siginfo_t reaped {};
        while (waitid(P_PID, static_cast<id_t>(child.pid), &reaped, WEXITED | WNOHANG) < 0 && errno == EINTR) { }
        child.unreaped = false;
    }

    static std::unexpected<Error> timed_out_error(Child const& child)
    {
        return make_error(Code::timed_out,
            fmt::format("timed out after {} ms", child.time_limit ? child.time_limit->count() : 0));
    }

    void expire(Child& child)
    {
        child.limit_at.reset();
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

    // The child has ended and its pipes were quiet: what is left of a line is delivered and
    // the pipes closed; the outcome stays the child's own.
    void let_go(Child& child)
    {
        child.quiet_at.reset();
        child.release_at.reset();
        auto const end = [&](Fd& fd, LineSplitter& lines, Stream stream) {
            if (!fd)
                return;
            if (!child.raw)
                lines.end([&](OutputLine line) { deliver(child, stream, std::move(line)); });
            close_stream(fd);
        };
        end(child.out, child.out_lines, Stream::out);
        end(child.err, child.err_lines, Stream::err);
    }

    void finish(Child* child)
    {
        std::unique_ptr<Child> owned(child);
        std::erase(m_parked, child);
        std::erase(m_children, child);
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
    std::vector<Child*> m_children;
    std::vector<Child*> m_finished;
    std::vector<Child*> m_parked;
    std::array<char, 64 * 1024> m_buffer {};
};

}

void adopt(std::unique_ptr<Child> child)
{
    Reactor::global().adopt(std::move(child));
}

}

void ReadGate::release()
{
    m_held.store(false);
    reactor::Reactor::global().wake();
}

}
