#pragma once
// One instance per user: the first start owns a loopback listener, later starts hand it
// their command line and end.

#include "framework/app/app_handle.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrix {

inline constexpr std::uint16_t single_instance_port = 38947;

// The largest command line (as its JSON text) a later start hands over; the listener reads
// and discards whatever a connection sends past it.
inline constexpr std::size_t single_instance_max_payload = 1 << 20;

// What a start goes on with: the listener of the instance it becomes, or, without one, the
// status it ends with at once (0 when its command line reached the running instance).
struct InstanceClaim {
    std::optional<platform::Fd> listener;
    int exit_status { 0 };
    // Why the start ends with a status other than 0, for the user to read.
    std::string failure;
};

// Claims the instance: a listener on the port, or, when it is taken, forwards this start's
// command line. When no instance of this user is there to take it, it says so on standard
// error and listens on a port the system chooses (exit status 0 when even that fails). When
// this user's instance is there but the command line cannot reach it, the start ends with
// status 1 and the reason: a second instance never opens beside the first.
InstanceClaim claim_single_instance(std::vector<std::string> const& args, std::uint16_t port = single_instance_port);

// Sends args and the working directory to the instance on port. Fails with not_found or
// denied when nobody of this user listens there, unavailable when the connection cannot be
// made, invalid_argument when the text is longer than single_instance_max_payload (nothing
// is sent), and io when the write fails.
Result<void> forward_to_running_instance(std::vector<std::string> const& args, std::uint16_t port);

// Starts the detached listener thread that serves the socket until the process ends: it
// accepts and checks each later start at once, however long this one takes to start, and
// holds their command lines until deliver_single_instance_to. A connection has
// read_deadline to send its command line and close.
Result<void> start_single_instance_listener(platform::Fd listener, std::chrono::milliseconds read_deadline = std::chrono::seconds(5));

// From now on the command lines go to app as the event "single-instance" (held there until
// the page listens), each raising the main window; those held so far go first.
void deliver_single_instance_to(framework::AppHandle app);

// Closes the listening socket, so that a restarted process can claim the port at once.
void release_single_instance_listener();

// The command line of this process as text, the program first.
std::vector<std::string> command_line_args(int argc, char** argv);

}
