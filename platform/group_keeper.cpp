#include "platform/group_keeper.hpp"

#include "platform/close_from.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ombrix::platform::group_keeper {

namespace {

// Groups it can hold at once: far more children than the open-file limit lets run.
constexpr std::size_t capacity = 1 << 20;

// The keeper itself, just forked: every signal stays blocked as on the thread that forked
// it, so only SIGKILL ends it early, and it calls nothing but the system.
[[noreturn]] void keep(int socket)
{
    // Nothing of ours stays open in it, nor our folder, so it holds no pipe, port or mount.
    if (socket != 3 && ::dup2(socket, 3) < 0)
        ::_exit(1);
    int const null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) {
        if (null >= 0 && null != fd)
            ::dup2(null, fd);
    }
    close_descriptors_from(4);
    [[maybe_unused]] int const moved = ::chdir("/");
    void* memory = ::mmap(nullptr, capacity * sizeof(pid_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED)
        ::_exit(1);
    auto* groups = static_cast<pid_t*>(memory);
    std::size_t count = 0;
    for (;;) {
        pid_t message = 0;
        ssize_t const got = ::recv(3, &message, sizeof message, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != sizeof message)
            break; // the program is gone (or the socket failed, which leaves us as blind)
        if (message > 0) {
            if (count < capacity)
                groups[count++] = message;
            continue;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (groups[i] == -message) {
                groups[i] = groups[--count];
                break;
            }
        }
    }
    for (std::size_t i = 0; i < count; ++i)
        ::kill(-groups[i], SIGKILL);
    ::_exit(0);
}

std::mutex mutex;
int socket_to_keeper = -1;
// A copy of this program made by fork without exec inherits the socket, but not the keeper.
pid_t socket_owner = -1;

bool keeper_alive()
{
    if (socket_to_keeper < 0 || socket_owner != ::getpid())
        return false;
    pollfd poll_fd { socket_to_keeper, 0, 0 };
    return ::poll(&poll_fd, 1, 0) == 0;
}

}

Result<int> channel()
{
    std::lock_guard lock(mutex);
    if (keeper_alive())
        return socket_to_keeper;
    if (socket_to_keeper >= 0) {
        ::close(socket_to_keeper);
        socket_to_keeper = -1;
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return std::unexpected(from_errno("socketpair", errno));
    // Forked twice and left to init, so it is no child of ours (nor of a restarted image)
    // that would wait to be reaped; a session of its own keeps the terminal's signals off it.
    pid_t const middle = ::_Fork();
    if (middle == 0) {
        ::close(ends[0]);
        ::setsid();
        pid_t const keeper = ::_Fork();
        if (keeper != 0)
            ::_exit(keeper < 0 ? 1 : 0);
        keep(ends[1]);
    }
    int const fork_error = errno;
    ::close(ends[1]);
    if (middle < 0) {
        ::close(ends[0]);
        return std::unexpected(from_errno("fork", fork_error));
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) { }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ::close(ends[0]);
        return std::unexpected(from_errno("fork", EAGAIN));
    }
    socket_to_keeper = ends[0];
    socket_owner = ::getpid();
    return socket_to_keeper;
}

void forget(pid_t group)
{
    std::lock_guard lock(mutex);
    if (socket_to_keeper < 0 || socket_owner != ::getpid())
        return;
    pid_t const message = -group;
    while (::send(socket_to_keeper, &message, sizeof message, MSG_NOSIGNAL) < 0 && errno == EINTR) { }
}

__attribute__((no_sanitize("address", "undefined"))) bool announce(int channel) noexcept
{
    pid_t const self = ::getpid();
    return ::send(channel, &self, sizeof self, MSG_NOSIGNAL) == sizeof self;
}

}
