#include "src/single_instance.hpp"

#include "platform/loopback.hpp"
#include "framework/json/utf8.hpp"
#include "src/records/shell_records.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ombrix {

namespace {

constexpr int listen_backlog = 128;
// A command line is small; the caps only stop a peer that never finishes from holding up
// every later start.
constexpr std::size_t max_payload_bytes = 1 << 20;
// Connections still sending at once; a flood past this drops the oldest.
constexpr std::size_t max_pending = 64;
// How long a later start waits for the listener to take its command line; a listener too
// busy for this long still reads it, but may then no longer tell whose it was.
constexpr std::chrono::seconds forward_close_wait { 3 };

// The listening socket while the listener thread serves it.
struct ListenerSlot {
    std::mutex mutex;
    std::condition_variable closed_signal;
    int fd { -1 };
    bool releasing { false };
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
};

void deliver(framework::AppHandle const& app, std::string const& text)
{
    if (!json::is_valid_utf8(text))
        return;
    auto const payload = records::SingleInstancePayload::deserialize(text);
    if (!payload)
        return;
    app.emit("single-instance", nlohmann::json { { "args", payload->args }, { "cwd", payload->cwd } });
    app.unminimize("main");
    app.show("main");
    app.set_focus("main");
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
void serve(framework::AppHandle app, int fd, std::chrono::milliseconds deadline)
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
            auto const step = platform::read_available(entry.connection.get(), entry.data, max_payload_bytes);
            if (step == platform::ReadStep::more)
                continue;
            if (step == platform::ReadStep::closed)
                deliver(app, entry.data);
            finished.push_back(i - 1);
        }
        for (auto i = finished.rbegin(); i != finished.rend(); ++i)
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(*i));
        if (polled[0].revents == 0)
            continue;
        int const connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection >= 0) {
            platform::Fd accepted(connection);
            // The channel carries sign-in callbacks: only this user's starts may use it.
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
    auto const connection = TRY(platform::connect_loopback(port));
    auto const text = records::SingleInstancePayload { .args = args, .cwd = current_dir_text() }.serialize();
    TRY_VOID(platform::write_all(connection.get(), text));
    // The listener checks who owns this end of the connection. A closed socket is the
    // kernel's (uid 0 in its table), so keep it open, only shut for writing, until the
    // listener has read the text and closed its end.
    if (::shutdown(connection.get(), SHUT_WR) != 0)
        return std::unexpected(from_errno("shutdown", errno));
    platform::wait_until_peer_closes(connection.get(), forward_close_wait);
    return {};
}

std::optional<platform::Fd> claim_single_instance(std::vector<std::string> const& args, std::uint16_t port)
{
    if (auto listener = platform::listen_loopback(port, listen_backlog))
        return std::move(*listener);
    if (forward_to_running_instance(args, port))
        return std::nullopt;
    std::fputs("Another instance may be running, but argument forwarding failed. Continue launching.\n", stderr);
    if (auto fallback = platform::listen_loopback(0, listen_backlog))
        return std::move(*fallback);
    return std::nullopt;
}

Result<void> start_single_instance_listener(framework::AppHandle app, platform::Fd listener, std::chrono::milliseconds read_deadline)
{
    auto& slot = listener_slot();
    {
        std::lock_guard lock(slot.mutex);
        slot.fd = listener.get();
        slot.releasing = false;
    }
    try {
        std::thread(serve, std::move(app), listener.release(), read_deadline).detach();
    } catch (std::system_error const& error) {
        return make_error(Code::unavailable, error.what());
    }
    return {};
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
