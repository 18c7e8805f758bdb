#pragma once
// One instance per user: the first start owns a loopback listener, later starts hand it
// their command line and end.

#include "framework/app/app_handle.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrix {

inline constexpr std::uint16_t single_instance_port = 38947;

// Claims the instance: a listener on the port, or, when it is taken, forwards this start's
// command line and returns nullopt (the process ends with status 0 and opens no window).
// When forwarding fails it says so on standard error and listens on a port the system
// chooses; nullopt too when even that fails.
std::optional<platform::Fd> claim_single_instance(std::vector<std::string> const& args, std::uint16_t port = single_instance_port);

// Sends args and the working directory to the instance on port; fails when nobody of this
// user listens there or the write fails.
Result<void> forward_to_running_instance(std::vector<std::string> const& args, std::uint16_t port);

// Starts the detached listener thread that serves the socket until the process ends. A
// connection has read_deadline to send its command line and close.
Result<void> start_single_instance_listener(
    framework::AppHandle app, platform::Fd listener, std::chrono::milliseconds read_deadline = std::chrono::seconds(5));

// Closes the listening socket, so that a restarted process can claim the port at once.
void release_single_instance_listener();

// The command line of this process as text, the program first.
std::vector<std::string> command_line_args(int argc, char** argv);

}
