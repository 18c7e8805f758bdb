#pragma once
// Child processes: started without a shell, their output read line by line and their end
// awaited by one reactor thread for every child (epoll over the pipes and pidfds), so a
// child costs descriptors, not a thread.

#include "platform/error.hpp"
#include "platform/line_splitter.hpp"
#include "platform/sandbox.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ombrix::platform {

enum class Stream {
    out,
    err,
};

inline constexpr std::size_t default_line_limit = 64 * 1024;

// Once the child has ended, its pipes are read until nothing has come for this long: what
// it left running in the background may hold them for as long as it lives.
inline constexpr std::chrono::milliseconds exit_quiet_period { 2000 };
// And no longer than this after its end, for what keeps writing: the outcome is then the
// child's own.
inline constexpr std::chrono::milliseconds exit_read_limit { 10000 };

// The pipes of a child whose reading can be held (ProcessEvents::gate) hold this much, and
// it is read this much at a time: after its end, what it wrote before is read and delivered
// first, so less waiting in them brings the end sooner.
inline constexpr std::size_t gated_pipe_bytes = 16 * 1024;

struct SpawnOptions {
    // A program without "/" is looked up on PATH; a relative one with "/" is taken from our
    // working folder, not the child's.
    std::string program {};
    std::vector<std::string> args {};
    // "NAME=value" entries; none: the child inherits ours, less what this program set for
    // itself alone (platform/environment.hpp).
    std::optional<std::vector<std::string>> env {};
    // Empty: the child inherits ours.
    std::string cwd {};
    // The child and its process group are killed once it runs longer.
    std::optional<std::chrono::milliseconds> time_limit {};
    // Bytes kept of one line; the rest of that line is dropped and the line marked.
    std::size_t line_limit { default_line_limit };
    // Bytes: on_line gets each stream's bytes unchanged, in the pieces they were read in
    // (none dropped), for output in an encoding of its own (capture then keeps them as they
    // came).
    enum class Form { lines, bytes } form { Form::lines };
    // Tied: the child and its process group are killed when this program ends, however it
    // ends (SIGKILL and the exec of a new image included), as long as we wait on the child.
    // What it moves out of its group, and what it leaves running once it has ended, is its
    // own business. Independent: for what is handed over to the desktop and must outlive us.
    enum class Lifetime { independent, tied } lifetime { Lifetime::independent };
    // Sandboxed (platform/sandbox.hpp): in namespaces of its own, every file read-only but in
    // writable, there kept read-only too, hidden out of its view, and its whole tree ended by
    // the kernel when it exits. The binds and the exec happen inside and their errno comes
    // back, so a start the kernel refuses fails as any other child's does, but through
    // on_exit: spawn returns once the tool runs, without waiting for the sandbox to be made.
    // Where no sandbox can be made it starts as any other child; sandbox::take_report() says
    // why, once.
    struct Sandbox {
        // The folders it writes in.
        std::vector<std::filesystem::path> writable {};
        // Entries inside them it must not change (resolved, no links): each bound read-only
        // over itself, a folder with its whole tree.
        std::vector<std::filesystem::path> kept {};
        // Folders it must neither see nor reach (the instance's socket and lock).
        std::vector<std::filesystem::path> hidden {};
    };
    std::optional<Sandbox> sandbox {};
};

struct ExitStatus {
    enum class Kind {
        exited,
        signaled,
    };
    Kind kind { Kind::exited };
    int value { 0 }; // the exit code or the signal number

    bool success() const { return kind == Kind::exited && value == 0; }
    // "exit code: 1" or "signal: 9 (SIGKILL)".
    std::string text() const;
};

// "exit code: " + the code in decimal, or in 0x-prefixed lower-case hex when its top bit is set.
std::string exit_code_text(std::uint32_t code);

// Holds back the reading of a child's output while its consumer is behind: the child then
// waits on its own writes, as under a terminal. Nothing is lost; what was read before the
// hold is still delivered. Any thread may hold or release.
class ReadGate {
public:
    void hold() { m_held.store(true); }
    // Wakes the reactor, which takes up the child's pipes again.
    void release();
    bool held() const { return m_held.load(); }

private:
    std::atomic<bool> m_held { false };
};

// Lines arrive without their line feed (and a carriage return right before it), with bytes
// that are not UTF-8 replaced by U+FFFD; a last piece without a line feed is a line too. A
// line cut at the limit comes with the count of bytes dropped (OutputLine::shown marks it).
// Both callbacks run on the reactor thread: keep them short and never block in them.
struct ProcessEvents {
    std::function<void(Stream, OutputLine line)> on_line;
    // Once, after the last line of both streams and the child's end (at most
    // exit_quiet_period of quiet pipes after it, and never more than exit_read_limit). An
    // error when the wait failed or the time limit ran out (Code::timed_out).
    std::move_only_function<void(Result<ExitStatus>)> on_exit;
    // Optional: while held, neither pipe is read.
    std::shared_ptr<ReadGate> gate {};
};

// Starts the child without a shell: stdin from /dev/null, stdout and stderr piped, every
// other descriptor closed, a default signal mask and dispositions, a process group of its
// own, and the limit of open files this program started with.
Result<pid_t> spawn(SpawnOptions const& options, ProcessEvents events);

// Raises this program's soft limit of open files to its hard limit (each running child
// holds three); the children still get the soft limit it started with. Call it once, at
// start-up.
Result<void> raise_open_file_limit();

// Puts back the soft limit this program started with, before it execs a new image of
// itself: that image would take the raised one for its own start and hand it to every
// child. Nothing when the limit was never raised.
Result<void> restore_open_file_limit();

struct Output {
    ExitStatus status;
    std::string out; // lines, each ending in "\n" (or the bytes as read); at most capture_limit bytes
    std::string err;
};

inline constexpr std::size_t capture_limit = 1024 * 1024;

// Runs the child to its end and hands over both outputs (on the reactor thread).
Result<void> capture(SpawnOptions const& options, std::move_only_function<void(Result<Output>)> done);

// The same, blocking the calling thread; never call it from a callback above.
Result<Output> run_to_completion(SpawnOptions const& options);

}
