#pragma once
// The one thread that watches every child: epoll over its pipes, its pidfd and a wake
// descriptor, with the nearest deadline (a time limit, or the quiet period and the read
// limit of the pipes after the child's end) as the wait's time-out, so that a child costs three descriptors
// and no thread. Inside the process
// layer only; callers start children through platform/process.hpp.

#include "platform/fd.hpp"
#include "platform/line_splitter.hpp"
#include "platform/process.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace ombrix::platform::reactor {

struct Child;

// What an epoll registration points at.
struct Source {
    enum class Kind {
        out,
        err,
        exit,
        wake,
    };
    Kind kind;
    Child* child;
};

struct Child {
    using Time = std::chrono::steady_clock::time_point;

    pid_t pid { -1 };
    Fd out, err, pidfd;
    LineSplitter out_lines, err_lines;
    ProcessEvents events;
    std::optional<std::chrono::milliseconds> time_limit;
    std::optional<Time> limit_at;
    // Once the child has ended: its pipes are let go when nothing came this long, and at
    // the latest at release_at.
    std::optional<Time> quiet_at;
    std::optional<Time> release_at;
    // While parked: since when, so that the time held back does not count against it.
    std::optional<Time> parked_at;
    std::optional<Result<ExitStatus>> outcome;
    bool timed_out { false };
    bool raw { false };
    // Its group is listed with the keeper until the child is reaped, which waits for the
    // end of the run: its pipes closed.
    bool tied { false };
    // Started through the sandbox tool, which ends with 128 + the signal that ended the
    // child: told apart from a code of its own by that range.
    bool sandboxed { false };
    // Sandboxed: the exec helper's report socket, read when the child has ended.
    Fd report;
    // Ended, and left a zombie until then.
    bool unreaped { false };
    // Its pipes are out of the epoll set while its gate is held.
    bool parked { false };
    Source out_source { Source::Kind::out, this };
    Source err_source { Source::Kind::err, this };
    Source exit_source { Source::Kind::exit, this };

    explicit Child(std::size_t line_limit)
        : out_lines(line_limit)
        , err_lines(line_limit)
    {
    }

    bool done() const { return outcome.has_value() && !out && !err; }
};

// A failed exec inside the sandbox, as a failed start reads: "<strerror> (os error N)".
std::optional<Error> exec_helper_error(int socket);

// Hands a started child to the reactor thread, which owns it from then on.
void adopt(std::unique_ptr<Child> child);

}
