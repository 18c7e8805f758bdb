#pragma once
// One instance per user: the first start owns a loopback listener, later starts hand it
// their command line and end.

#include "framework/app/app_handle.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombrix {

inline constexpr std::uint16_t single_instance_port = 38947;

// The largest command line (as its JSON text) a later start hands over; the listener reads
// and discards whatever a connection sends past it.
inline constexpr std::size_t single_instance_max_payload = 1 << 20;

// The names this user's running instance holds in its folder: the lock it keeps while it
// runs, and the socket where later starts hand it their command lines.
inline constexpr char const* instance_lock_name = "ombrix-instance.lock";
inline constexpr char const* instance_socket_name = "ombrix-instance.sock";
// The secret a later start reads there and sends with its command line: the port is open to
// every program of the machine, this folder only to this user's starts (never to a task).
inline constexpr char const* instance_secret_name = "ombrix-instance.secret";

// The instance's folder: ombrix in the user's runtime folder (platform::private_runtime_dir),
// made this user's alone. A folder of its own, so every FFmpeg child can be kept from seeing
// it: a read-only bind would not stop a connect to the socket or a rename onto it.
Result<std::filesystem::path> instance_folder();

// What a start goes on with: the listeners and lock of the instance it becomes, or, without
// them, the status it ends with at once (0 when its command line reached the running
// instance).
struct InstanceClaim {
    // On the port, or on one the system chose when another user's program holds it.
    std::optional<platform::Fd> listener;
    // The socket in the runtime folder and the lock that makes this the user's one instance.
    std::optional<platform::Fd> local_listener;
    std::filesystem::path local_socket;
    std::optional<platform::Fd> lock;
    // What a later start's command line must carry to be taken; none takes nothing.
    std::string secret;
    int exit_status { 0 };
    // Why the start ends with a status other than 0, for the user to read.
    std::string failure;
};

// Claims the instance. The lock in the user's runtime folder decides whether this user has
// an instance, whoever holds the port: when it is held, the command line goes to that
// instance's socket (status 0) or the start ends with status 1 and the reason; a second
// instance never opens beside the first. Otherwise this start takes the lock, its socket
// and the port; when the port is taken by this user's instance that holds no lock, the
// command line goes there instead. When another user's program holds the port it says so on
// standard error and listens on a port the system chooses; when no loopback listener can be
// made at all, the start ends with status 1 and the reason. runtime_dir: the folder of the
// lock and socket, none for instance_folder(); without a usable one only the port tells instances apart.
InstanceClaim claim_single_instance(std::vector<std::string> const& args, std::uint16_t port = single_instance_port,
    std::optional<std::filesystem::path> runtime_dir = std::nullopt);

// Sends args, the working directory and secret to the instance on port. Fails with not_found
// or denied when nobody of this user listens there, unavailable when the connection cannot
// be made, invalid_argument when the text is longer than single_instance_max_payload
// (nothing is sent), and io when the write fails.
Result<void> forward_to_running_instance(std::vector<std::string> const& args, std::uint16_t port, std::string const& secret);

// Sends args, the working directory and the secret of the instance folder socket lies in to
// this user's instance listening at socket.
Result<void> forward_to_own_instance(std::vector<std::string> const& args, std::filesystem::path const& socket);

// The secret the instance owning folder keeps there, empty when there is none to read.
std::string read_instance_secret(std::filesystem::path const& folder);

// The loopback ports this instance listens on (the fixed one among them): a task must not
// reach them.
std::vector<std::uint16_t> instance_ports();

// Starts the detached listener thread that serves the claim's sockets until the process
// ends (and holds its lock): it accepts and checks each later start at once, however long
// this one takes to start, and holds their command lines until deliver_single_instance_to.
// It takes only a command line that carries the claim's secret (none without one).
// A connection has read_deadline to send its command line and close.
Result<void> start_single_instance_listener(InstanceClaim claim, std::chrono::milliseconds read_deadline = std::chrono::seconds(5));
Result<void> start_single_instance_listener(
    platform::Fd listener, std::string secret, std::chrono::milliseconds read_deadline = std::chrono::seconds(5));

// From now on the command lines go to app as the event "single-instance" (held there until
// the page listens), each raising the main window; those held so far go first.
void deliver_single_instance_to(framework::AppHandle app);

// As the program begins to end: closes the listening sockets and removes the runtime
// folder's socket, so that no later start hands its command line to an instance that will
// not show it, but keeps the lock (no second instance opens on the database while this one
// still closes it). A later start meanwhile waits for the lock.
void stop_taking_command_lines();

// Closes the listening sockets, removes the runtime folder's socket and lets go of the
// lock, so that a restarted process can claim them at once.
void release_single_instance_listener();

// The command line of this process as text, the program first.
std::vector<std::string> command_line_args(int argc, char** argv);

}
