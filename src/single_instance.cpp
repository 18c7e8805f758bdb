#include "src/single_instance.hpp"

#include "platform/loopback.hpp"
#include "framework/json/utf8.hpp"
#include "src/records/shell_records.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ombrix {

namespace {

constexpr int listen_backlog = 128;
// A command line is small; the caps only stop a peer that never finishes from holding up
// every later start.
constexpr std::size_t max_payload_bytes = 1 << 20;
constexpr std::chrono::milliseconds read_deadline { 5000 };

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

void handle_connection(framework::AppHandle const& app, platform::Fd connection)
{
    // The channel carries sign-in callbacks: only this user's starts may use it.
    auto const owner = platform::loopback_peer_owner(connection.get());
    if (!owner || *owner != ::geteuid())
        return;
    auto const text = platform::read_to_end(connection.get(), max_payload_bytes, read_deadline);
    if (!text || !json::is_valid_utf8(*text))
        return;
    auto const payload = records::SingleInstancePayload::deserialize(*text);
    if (!payload)
        return;
    app.emit("single-instance", nlohmann::json { { "args", payload->args }, { "cwd", payload->cwd } });
    app.unminimize("main");
    app.show("main");
    app.set_focus("main");
}

void serve(framework::AppHandle app, int fd)
{
    auto& slot = listener_slot();
    for (;;) {
        int const connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
            handle_connection(app, platform::Fd(connection));
            continue;
        }
        std::unique_lock lock(slot.mutex);
        if (slot.releasing) {
            ::close(fd);
            slot.fd = -1;
            slot.closed_signal.notify_all();
            return;
        }
        lock.unlock();
        // Out of descriptors and the like: do not spin.
        if (errno != EINTR && errno != ECONNABORTED)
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
    return platform::write_all(connection.get(), text);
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

Result<void> start_single_instance_listener(framework::AppHandle app, platform::Fd listener)
{
    auto& slot = listener_slot();
    {
        std::lock_guard lock(slot.mutex);
        slot.fd = listener.get();
        slot.releasing = false;
    }
    try {
        std::thread(serve, std::move(app), listener.release()).detach();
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
