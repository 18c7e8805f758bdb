#pragma once
// The one thread that watches every child: epoll over its pipes, its pidfd, its time limit
// and a wake descriptor, so that a child costs descriptors, not a thread. Inside the process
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

// Hands a started child to the reactor thread, which owns it from then on.
void adopt(std::unique_ptr<Child> child);

}
