#include "src/single_instance.hpp"

#include "platform/local_socket.hpp"
#include "platform/new_file.hpp"
#include "platform/paths.hpp"
#include "platform/loopback.hpp"
#include "platform/regular_file.hpp"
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
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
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

// How long a later start waits, while the lock is held, for the socket or the lock: an
// instance binds its socket right after taking the lock, and one that is ending holds the
// lock without a socket while it closes its database (up to two seconds for a connection
// still lent).
constexpr std::chrono::seconds own_instance_wait { 5 };

// Random bytes of the secret, written as hexadecimal digits.
constexpr std::size_t secret_bytes = 32;

// A socket the listener thread accepts on, and how it learns who is at the other end.
struct Listening {
    platform::Fd fd;
    bool local { false };
};

// The listening sockets while the listener thread serves them, and where their command
// lines go. The thread owns the sockets; release wakes it through its pipe.
struct Served;
struct ListenerSlot {
    std::mutex mutex;
    std::condition_variable closed_signal;
    std::shared_ptr<Served> current;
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

// Whether two texts are equal, in a time that depends on their lengths alone.
bool same_secret(std::string_view given, std::string_view kept)
{
    if (kept.empty() || given.size() != kept.size())
        return false;
    unsigned char differ = 0;
    for (std::size_t i = 0; i < kept.size(); ++i)
        differ |= static_cast<unsigned char>(given[i] ^ kept[i]);
    return differ == 0;
}

void deliver(std::string const& text, std::string const& secret)
{
    if (!json::is_valid_utf8(text))
        return;
    // Any program of the machine can reach the port, a task of ours among them: only a start
    // that could read the instance's folder knows the secret.
    auto forwarded = records::ForwardedCommandLine::deserialize(text);
    if (!forwarded || !same_secret(forwarded->secret, secret))
        return;
    std::optional payload = records::SingleInstancePayload { .args = std::move(forwarded->args), .cwd = std::move(forwarded->cwd) };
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

// Who is at the other end of an accepted connection.
Result<uid_t> peer_owner(Listening const& listening, int connection)
{
    return listening.local ? platform::local_peer_owner(connection) : platform::loopback_peer_owner(connection);
}

// What the listener thread owns and lets go of when it is released; the rest guarded by the
// slot's mutex.
struct Served {
    std::vector<Listening> listening;
    platform::Fd wake;
    platform::Fd waker;
    platform::Fd lock;
    std::filesystem::path local_socket;
    std::filesystem::path secret_file;
    std::string secret;
    // Stops taking command lines: the sockets go, the lock stays.
    bool stopping { false };
    bool stopped { false };
    bool releasing { false };
    bool closed { false };
};

// One thread serves every connection at once, each with a deadline of its own, so a peer
// that stays silent delays nobody else's command line.
void serve(std::shared_ptr<Served> served, std::chrono::milliseconds deadline)
{
    auto& slot = listener_slot();
    auto const& listening = served->listening;
    std::vector<Pending> pending;
    std::vector<pollfd> polled;
    std::size_t const first_pending = 1 + listening.size();
    for (;;) {
        auto const now = std::chrono::steady_clock::now();
        std::erase_if(pending, [&](Pending const& entry) { return entry.until <= now; });
        polled.assign(1, pollfd { served->wake.get(), POLLIN, 0 });
        for (auto const& entry : listening)
            polled.push_back(pollfd { entry.fd.get(), POLLIN, 0 });
        for (auto const& entry : pending)
            polled.push_back(pollfd { entry.connection.get(), POLLIN, 0 });
        if (::poll(polled.data(), polled.size(), poll_timeout(pending, now)) < 0) {
            if (errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (polled[0].revents != 0) {
            char drained[64];
            while (::read(served->wake.get(), drained, sizeof drained) > 0) { }
            std::lock_guard lock(slot.mutex);
            if ((served->stopping || served->releasing) && !served->stopped) {
                pending.clear();
                if (!served->local_socket.empty())
                    ::unlink(served->local_socket.c_str());
                if (!served->secret_file.empty())
                    ::unlink(served->secret_file.c_str());
                served->listening.clear();
                served->stopped = true;
                slot.closed_signal.notify_all();
            }
            if (served->releasing) {
                // The lock last, so a start that finds it free finds the names free too.
                served->lock.reset();
                served->closed = true;
                slot.closed_signal.notify_all();
                return;
            }
            if (served->stopped)
                continue;
        }
        // In accept order, so that two starts finishing in one poll arrive as they came.
        std::vector<std::size_t> finished;
        for (std::size_t i = first_pending; i < polled.size(); ++i) {
            if (polled[i].revents == 0)
                continue;
            auto& entry = pending[i - first_pending];
            auto const step = read_step(entry);
            if (step == platform::ReadStep::more)
                continue;
            if (step == platform::ReadStep::closed && !entry.too_large)
                deliver(entry.data, served->secret);
            finished.push_back(i - first_pending);
        }
        for (auto i = finished.rbegin(); i != finished.rend(); ++i)
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(*i));
        for (std::size_t l = 0; l < listening.size(); ++l) {
            if (polled[1 + l].revents == 0)
                continue;
            int const connection = ::accept4(listening[l].fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (connection < 0) {
                // Out of descriptors and the like: do not spin.
                if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            platform::Fd accepted(connection);
            // The channel carries sign-in callbacks: only this user's starts may use it. The
            // sender keeps its socket open until the listener has closed its end, so the
            // owner read here is the sender's, not the kernel's of a closed socket.
            auto const owner = peer_owner(listening[l], accepted.get());
            if (!owner || *owner != ::geteuid())
                continue;
            if (pending.size() >= max_pending)
                pending.erase(pending.begin());
            pending.push_back({ std::move(accepted), {}, std::chrono::steady_clock::now() + deadline });
        }
    }
}

// Hands the command line over an open connection and waits until the listener has taken it.
Result<void> send_command_line(platform::Fd const& connection, std::vector<std::string> const& args, std::string const& secret)
{
    auto const text = records::ForwardedCommandLine { .args = args, .cwd = current_dir_text(), .secret = secret }.serialize();
    // The listener would drop it: say so rather than send it for nothing.
    if (text.size() > single_instance_max_payload)
        return make_error(Code::invalid_argument,
            fmt::format("the command line is {} bytes long, more than the {} bytes the running instance takes", text.size(),
                single_instance_max_payload));
    TRY_VOID(platform::write_all(connection.get(), text));
    // The listener checks who owns this end of the connection. A closed socket is the
    // kernel's (uid 0 in its table), so keep it open, only shut for writing, until the
    // listener has read the text and closed its end.
    if (::shutdown(connection.get(), SHUT_WR) != 0)
        return std::unexpected(from_errno("shutdown", errno));
    platform::wait_until_peer_closes(connection.get(), forward_close_wait);
    return {};
}

// Hands the command line to this user's instance over a connection to its runtime socket.
Result<void> forward_over(platform::Fd const& connection, std::vector<std::string> const& args, std::string const& secret)
{
    // The folder is this user's alone; the kernel's word on the peer says so once more.
    auto const owner = TRY(platform::local_peer_owner(connection.get()));
    if (owner != ::geteuid())
        return make_error(Code::denied, "the listener belongs to another user");
    return send_command_line(connection, args, secret);
}

// A fresh secret in folder, made exclusively and readable by this user alone; a start that
// ended without removing its own leaves one behind, which the new one replaces.
Result<std::string> write_instance_secret(std::filesystem::path const& folder)
{
    unsigned char bytes[secret_bytes];
    for (std::size_t got = 0; got < sizeof bytes;) {
        auto const n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno != EINTR)
            return std::unexpected(from_errno("getrandom", errno));
        if (n > 0)
            got += static_cast<std::size_t>(n);
    }
    std::string secret;
    for (auto const byte : bytes)
        secret += fmt::format("{:02x}", byte);
    auto const file = TRY(platform::create_new_file(folder / instance_secret_name, 0600));
    for (std::size_t done = 0; done < secret.size();) {
        auto const n = ::write(file.get(), secret.data() + done, secret.size() - done);
        if (n < 0 && errno != EINTR)
            return std::unexpected(from_errno("write", errno));
        if (n > 0)
            done += static_cast<std::size_t>(n);
    }
    return secret;
}

}

std::vector<std::string> command_line_args(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(json::to_valid_utf8(argv[i]));
    return args;
}

std::string read_instance_secret(std::filesystem::path const& folder)
{
    auto const file = platform::open_regular_file(folder / instance_secret_name);
    if (!file)
        return {};
    char buffer[2 * secret_bytes + 1];
    std::size_t got = 0;
    for (ssize_t n; got < sizeof buffer && (n = ::read(file->get(), buffer + got, sizeof buffer - got)) != 0;) {
        if (n < 0 && errno != EINTR)
            return {};
        if (n > 0)
            got += static_cast<std::size_t>(n);
    }
    // Ours has exactly this length; anything else is not ours.
    if (got != 2 * secret_bytes)
        return {};
    return std::string(buffer, got);
}

Result<void> forward_to_running_instance(std::vector<std::string> const& args, std::uint16_t port, std::string const& secret)
{
    // Hand the command line only to a listener of this user, never to a stranger's.
    auto const owner = TRY(platform::loopback_listener_owner(port));
    if (owner != ::geteuid())
        return make_error(Code::denied, "the listener belongs to another user");
    // Checked before connecting, so a text too long is refused without a connection.
    if (auto const size = records::ForwardedCommandLine { .args = args, .cwd = current_dir_text(), .secret = secret }.serialize().size();
        size > single_instance_max_payload)
        return make_error(Code::invalid_argument,
            fmt::format("the command line is {} bytes long, more than the {} bytes the running instance takes", size,
                single_instance_max_payload));
    auto const connection = platform::connect_loopback(port);
    if (!connection)
        return make_error(Code::unavailable, connection.error().message);
    return send_command_line(*connection, args, secret);
}

Result<void> forward_to_own_instance(std::vector<std::string> const& args, std::filesystem::path const& socket)
{
    auto const connection = TRY(platform::connect_local(socket));
    return forward_over(connection, args, read_instance_secret(socket.parent_path()));
}

namespace {

std::string forwarding_failed(Error const& error)
{
    return fmt::format("Another instance is running, but argument forwarding failed: {}.", error.message);
}

// The lock when this start may become the user's instance; the claim to end with when this
// user's instance runs already; nothing (and a line on standard error) without a usable
// runtime folder.
struct LockOutcome {
    std::optional<platform::Fd> lock;
    std::optional<InstanceClaim> ended;
};

LockOutcome take_instance_lock(std::vector<std::string> const& args, Result<std::filesystem::path> const& folder)
{
    auto const checked = folder ? platform::check_private_folder(*folder) : Result<void>(std::unexpected(folder.error()));
    if (!checked) {
        std::fprintf(stderr, "No runtime folder holds the instance lock (%s): only the port tells instances apart.\n",
            checked.error().message.c_str());
        return {};
    }
    // The lock and the socket are tried in turn: the instance holding the lock may be
    // binding its socket, or ending and about to let go of the lock.
    auto const until = std::chrono::steady_clock::now() + own_instance_wait;
    for (;;) {
        auto locked = platform::try_lock_file(*folder / instance_lock_name);
        if (locked)
            return { .lock = std::move(*locked), .ended = std::nullopt };
        if (locked.error().code != Code::unavailable) {
            std::fprintf(stderr, "The instance lock cannot be taken (%s): only the port tells instances apart.\n",
                locked.error().message.c_str());
            return {};
        }
        // This user's instance runs, whoever holds the port: it takes the command line, or
        // this start ends and says why.
        auto connection = platform::connect_local(*folder / instance_socket_name);
        if (connection) {
            if (auto forwarded = forward_over(*connection, args, read_instance_secret(*folder)); !forwarded)
                return { .lock = std::nullopt, .ended = InstanceClaim { .exit_status = 1, .failure = forwarding_failed(forwarded.error()) } };
            return { .lock = std::nullopt, .ended = InstanceClaim { .exit_status = 0 } };
        }
        if (std::chrono::steady_clock::now() >= until)
            return { .lock = std::nullopt, .ended = InstanceClaim { .exit_status = 1, .failure = forwarding_failed(connection.error()) } };
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}

Result<std::filesystem::path> instance_folder()
{
    auto const folder = TRY(platform::private_runtime_dir()) / "ombrix";
    TRY_VOID(platform::create_private_directories(folder));
    TRY_VOID(platform::check_private_folder(folder));
    return folder;
}

InstanceClaim claim_single_instance(std::vector<std::string> const& args, std::uint16_t port, std::optional<std::filesystem::path> runtime_dir)
{
    auto const folder = runtime_dir ? Result<std::filesystem::path>(*runtime_dir) : instance_folder();
    auto locked = take_instance_lock(args, folder);
    if (locked.ended)
        return std::move(*locked.ended);

    InstanceClaim claim;
    if (locked.lock) {
        // The secret before the socket: a start that finds the socket reads this secret, never
        // none or a crashed instance's.
        auto secret = write_instance_secret(*folder);
        if (!secret)
            std::fprintf(stderr, "The instance secret cannot be written (%s): later starts' command lines are not taken.\n",
                secret.error().message.c_str());
        // Bound at once, while the lock is fresh: a later start waits only briefly for it.
        auto const socket = *folder / instance_socket_name;
        if (auto local = platform::listen_local(socket, listen_backlog)) {
            claim.local_listener = std::move(*local);
            claim.local_socket = socket;
            claim.lock = std::move(locked.lock);
            if (secret)
                claim.secret = std::move(*secret);
        } else {
            if (secret)
                ::unlink((*folder / instance_secret_name).c_str());
            std::fprintf(stderr, "The instance socket cannot be made (%s): only the port tells instances apart.\n",
                local.error().message.c_str());
        }
    }
    if (auto listener = platform::listen_loopback(port, listen_backlog)) {
        claim.listener = std::move(*listener);
        return claim;
    }
    // This user's instance of a build without the lock, or one with another runtime folder.
    auto const forwarded = forward_to_running_instance(args, port, folder ? read_instance_secret(*folder) : std::string());
    if (forwarded)
        return { .exit_status = 0 };
    // This user's instance holds the port: a second one would work on the same database.
    if (forwarded.error().code == Code::invalid_argument || forwarded.error().code == Code::io)
        return { .exit_status = 1, .failure = forwarding_failed(forwarded.error()) };
    std::fputs("Another instance may be running, but argument forwarding failed. Continue launching.\n", stderr);
    auto fallback = platform::listen_loopback(0, listen_backlog);
    if (!fallback)
        return { .exit_status = 1, .failure = fmt::format("No loopback listener can be made: {}.", fallback.error().message) };
    claim.listener = std::move(*fallback);
    return claim;
}

Result<void> start_single_instance_listener(platform::Fd listener, std::string secret, std::chrono::milliseconds read_deadline)
{
    return start_single_instance_listener(InstanceClaim { .listener = std::move(listener), .secret = std::move(secret) }, read_deadline);
}

Result<void> start_single_instance_listener(InstanceClaim claim, std::chrono::milliseconds read_deadline)
{
    auto served = std::make_shared<Served>();
    if (claim.listener)
        served->listening.push_back({ std::move(*claim.listener), false });
    if (claim.local_listener)
        served->listening.push_back({ std::move(*claim.local_listener), true });
    served->local_socket = claim.local_listener ? claim.local_socket : std::filesystem::path();
    if (!claim.secret.empty() && !claim.local_socket.empty())
        served->secret_file = claim.local_socket.parent_path() / instance_secret_name;
    served->secret = std::move(claim.secret);
    if (claim.lock)
        served->lock = std::move(*claim.lock);
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::unexpected(from_errno("pipe2", errno));
    served->wake = platform::Fd(wake[0]);
    served->waker = platform::Fd(wake[1]);

    auto& slot = listener_slot();
    std::lock_guard lock(slot.mutex);
    try {
        std::thread(serve, served, read_deadline).detach();
    } catch (std::system_error const& error) {
        return make_error(Code::unavailable, error.what());
    }
    slot.current = std::move(served);
    slot.app = {};
    slot.held.clear();
    return {};
}

std::vector<std::uint16_t> instance_ports()
{
    std::vector<std::uint16_t> ports { single_instance_port };
    auto& slot = listener_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.current)
        return ports;
    for (auto const& listening : slot.current->listening) {
        sockaddr_in address {};
        socklen_t size = sizeof address;
        if (!listening.local && ::getsockname(listening.fd.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0
            && address.sin_family == AF_INET && ntohs(address.sin_port) != single_instance_port)
            ports.push_back(ntohs(address.sin_port));
    }
    return ports;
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

void stop_taking_command_lines()
{
    auto& slot = listener_slot();
    std::unique_lock lock(slot.mutex);
    auto const served = slot.current;
    if (!served)
        return;
    served->stopping = true;
    char const byte = 1;
    (void)::write(served->waker.get(), &byte, 1);
    slot.closed_signal.wait_for(lock, std::chrono::seconds(2), [&] { return served->stopped; });
}

void release_single_instance_listener()
{
    auto& slot = listener_slot();
    std::unique_lock lock(slot.mutex);
    auto served = std::exchange(slot.current, nullptr);
    if (!served)
        return;
    served->releasing = true;
    char const byte = 1;
    (void)::write(served->waker.get(), &byte, 1);
    slot.closed_signal.wait_for(lock, std::chrono::seconds(2), [&] { return served->closed; });
}

}
