#include "src/single_instance.hpp"

#include "platform/loopback.hpp"
#include "framework/json/utf8.hpp"
#include "framework/log/log.hpp"
#include "src/records/log_targets.hpp"
#include "src/records/shell_records.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ombrix {

namespace {

constexpr int listen_backlog = 128;
// Connections still sending at once; a flood past this drops the oldest.
constexpr std::size_t max_pending = 64;
// Command lines held until the application can take them; past this a later one is
// dropped, never an earlier one: the first may be the sign-in callback the user waits for.
constexpr std::size_t max_held = 16;
// What one connection's turn discards of a payload past the cap, so others get theirs.
constexpr std::size_t discard_per_turn = 1 << 20;
// How long a later start waits for the listener to take its command line. The listener
// serves from the moment the port is bound, on a thread of its own, so it looks at once
// however long its instance takes to start.
constexpr std::chrono::seconds forward_close_wait { 3 };

// The listening socket while the listener thread serves it, and where its command lines go.
struct ListenerSlot {
    std::mutex mutex;
    std::condition_variable closed_signal;
    int fd { -1 };
    bool releasing { false };
    framework::AppHandle app;
    std::deque<records::SingleInstancePayload> held;
};

ListenerSlot& listener_slot()
{
    static ListenerSlot slot;
    return slot;
}

std::string current_dir_text()
{
    std::error_code error;
    auto const dir = std::filesystem::current_path(error);
    return error ? std::string() : json::to_valid_utf8(dir.native());
}

// A connection whose command line is still arriving.
struct Pending {
    platform::Fd connection;
    std::string data;
    std::chrono::steady_clock::time_point until;
    // Past the cap: read to its end and dropped, so the sender's write is not cut off.
    bool too_large { false };
};

// Reads and drops what the socket holds now, a turn's worth at most.
platform::ReadStep discard_available(int fd)
{
    char buffer[4096];
    for (std::size_t done = 0; done < discard_per_turn;) {
        auto const got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? platform::ReadStep::more : platform::ReadStep::failed;
        if (got == 0)
            return platform::ReadStep::closed;
        done += static_cast<std::size_t>(got);
    }
    return platform::ReadStep::more;
}

platform::ReadStep read_step(Pending& entry)
{
    if (entry.too_large)
        return discard_available(entry.connection.get());
    auto const step = platform::read_available(entry.connection.get(), entry.data, single_instance_max_payload);
    if (step != platform::ReadStep::too_large)
        return step;
    entry.too_large = true;
    entry.data = {};
    return discard_available(entry.connection.get());
}

void hand_over(framework::AppHandle const& app, records::SingleInstancePayload const& payload)
{
    app.emit_when_heard("single-instance", payload.serialize());
    app.unminimize("main");
    app.show("main");
    app.set_focus("main");
}

void deliver(std::string const& text)
{
    if (!json::is_valid_utf8(text))
        return;
    auto payload = records::SingleInstancePayload::deserialize(text);
    if (!payload)
        return;
    auto& slot = listener_slot();
    // Handed over under the lock, so held and new command lines keep their order.
    std::lock_guard lock(slot.mutex);
    if (slot.app) {
        hand_over(slot.app, *payload);
        return;
    }
    if (slot.held.size() == max_held) {
        // Its arguments may carry a sign-in code: the log says only that one went.
        log::warn(records::app_log_target, "[SINGLE_INSTANCE] {} command lines held already; a later one ({} arguments) is dropped",
            max_held, payload->args.size());
        return;
    }
    slot.held.push_back(std::move(*payload));
}

// Milliseconds until the earliest deadline, rounded up; -1 (wait for ever) with none.
int poll_timeout(std::vector<Pending> const& pending, std::chrono::steady_clock::time_point now)
{
    if (pending.empty())
        return -1;
    auto earliest = pending.front().until;
    for (auto const& entry : pending)
        earliest = std::min(earliest, entry.until);
    auto const left = std::chrono::ceil<std::chrono::milliseconds>(earliest - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT32_MAX));
}

// One thread serves every connection at once, each with a deadline of its own, so a peer
// that stays silent delays nobody else's command line.
void serve(int fd, std::chrono::milliseconds deadline)
{
    auto& slot = listener_slot();
    std::vector<Pending> pending;
    std::vector<pollfd> polled;
    for (;;) {
        auto const now = std::chrono::steady_clock::now();
        std::erase_if(pending, [&](Pending const& entry) { return entry.until <= now; });
        polled.assign(1, pollfd { fd, POLLIN, 0 });
        for (auto const& entry : pending)
            polled.push_back(pollfd { entry.connection.get(), POLLIN, 0 });
        if (::poll(polled.data(), polled.size(), poll_timeout(pending, now)) < 0) {
            if (errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // In accept order, so that two starts finishing in one poll arrive as they came.
        std::vector<std::size_t> finished;
        for (std::size_t i = 1; i < polled.size(); ++i) {
            if (polled[i].revents == 0)
                continue;
            auto& entry = pending[i - 1];
            auto const step = read_step(entry);
            if (step == platform::ReadStep::more)
                continue;
            if (step == platform::ReadStep::closed && !entry.too_large)
                deliver(entry.data);
            finished.push_back(i - 1);
        }
        for (auto i = finished.rbegin(); i != finished.rend(); ++i)
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(*i));
        if (polled[0].revents == 0)
            continue;
        int const connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection >= 0) {
            platform::Fd accepted(connection);
            // The channel carries sign-in callbacks: only this user's starts may use it. The
            // sender keeps its socket open until the listener has closed its end, so the
            // owner read here is the sender's, not the kernel's of a closed socket.
            auto const owner = platform::loopback_peer_owner(accepted.get());
            if (!owner || *owner != ::geteuid())
                continue;
            if (pending.size() >= max_pending)
                pending.erase(pending.begin());
            pending.push_back({ std::move(accepted), {}, std::chrono::steady_clock::now() + deadline });
            continue;
        }
        std::unique_lock lock(slot.mutex);
        if (slot.releasing) {
            pending.clear();
            ::close(fd);
            slot.fd = -1;
            slot.closed_signal.notify_all();
            return;
        }
        lock.unlock();
        // Out of descriptors and the like: do not spin.
        if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}

std::vector<std::string> command_line_args(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(json::to_valid_utf8(argv[i]));
    return args;
}

Result<void> forward_to_running_instance(std::vector<std::string> const& args, std::uint16_t port)
{
    // Hand the command line only to a listener of this user, never to a stranger's.
    auto const owner = TRY(platform::loopback_listener_owner(port));
    if (owner != ::geteuid())
        return make_error(Code::denied, "the listener belongs to another user");
    auto const text = records::SingleInstancePayload { .args = args, .cwd = current_dir_text() }.serialize();
    // The listener would drop it: say so rather than send it for nothing.
    if (text.size() > single_instance_max_payload)
        return make_error(Code::invalid_argument,
            fmt::format("the command line is {} bytes long, more than the {} bytes the running instance takes", text.size(),
                single_instance_max_payload));
    auto const connection = platform::connect_loopback(port);
    if (!connection)
        return make_error(Code::unavailable, connection.error().message);
    TRY_VOID(platform::write_all(connection->get(), text));
    // The listener checks who owns this end of the connection. A closed socket is the
    // kernel's (uid 0 in its table), so keep it open, only shut for writing, until the
    // listener has read the text and closed its end.
    if (::shutdown(connection->get(), SHUT_WR) != 0)
        return std::unexpected(from_errno("shutdown", errno));
    platform::wait_until_peer_closes(connection->get(), forward_close_wait);
    return {};
}

InstanceClaim claim_single_instance(std::vector<std::string> const& args, std::uint16_t port)
{
    if (auto listener = platform::listen_loopback(port, listen_backlog))
        return { .listener = std::move(*listener), .exit_status = 0 };
    auto const forwarded = forward_to_running_instance(args, port);
    if (forwarded)
        return { .listener = std::nullopt, .exit_status = 0 };
    // This user's instance holds the port: a second one would work on the same database.
    if (forwarded.error().code == Code::invalid_argument || forwarded.error().code == Code::io)
        return { .listener = std::nullopt,
            .exit_status = 1,
            .failure = fmt::format("Another instance is running, but argument forwarding failed: {}.", forwarded.error().message) };
    std::fputs("Another instance may be running, but argument forwarding failed. Continue launching.\n", stderr);
    if (auto fallback = platform::listen_loopback(0, listen_backlog))
        return { .listener = std::move(*fallback), .exit_status = 0 };
    return { .listener = std::nullopt, .exit_status = 0 };
}

Result<void> start_single_instance_listener(platform::Fd listener, std::chrono::milliseconds read_deadline)
{
    auto& slot = listener_slot();
    {
        std::lock_guard lock(slot.mutex);
        slot.fd = listener.get();
        slot.releasing = false;
        slot.app = {};
        slot.held.clear();
    }
    try {
        std::thread(serve, listener.get(), read_deadline).detach();
    } catch (std::system_error const& error) {
        std::lock_guard lock(slot.mutex);
        slot.fd = -1;
        return make_error(Code::unavailable, error.what());
    }
    // The thread owns the socket now.
    (void)listener.release();
    return {};
}

void deliver_single_instance_to(framework::AppHandle app)
{
    auto& slot = listener_slot();
    std::lock_guard lock(slot.mutex);
    for (auto const& payload : slot.held)
        hand_over(app, payload);
    slot.held.clear();
    slot.app = std::move(app);
}

void release_single_instance_listener()
{
    auto& slot = listener_slot();
    std::unique_lock lock(slot.mutex);
    if (slot.fd < 0)
        return;
    slot.releasing = true;
    // Wakes the blocked accept; the listener thread closes the socket and says so.
    ::shutdown(slot.fd, SHUT_RDWR);
    slot.closed_signal.wait_for(lock, std::chrono::seconds(2), [&] { return slot.fd < 0; });
}

}
