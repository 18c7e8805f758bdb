#pragma once
// A child in namespaces of its own, through bubblewrap: it sees every file read-only but in
// the folders it is given to write in, and there the entries it is told to keep are bound
// read-only over themselves, so a write anywhere else fails in the kernel ("Read-only file
// system") whatever syntax named it. Its PID namespace ends every process it started once it
// exits or we die. Inside the process layer; callers ask for it in SpawnOptions.

#include "platform/error.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::platform::sandbox {

// Why no sandbox can be made here (the tool is missing, or the kernel or a container refuses
// the namespaces), nothing when it can. Tried once, with the tool itself.
std::optional<std::string> unavailable();

// The reason above, only to the first caller after the try found one: for the one log line.
std::optional<std::string> take_report();

// The tool, found on PATH when the try is made.
std::filesystem::path tool();

// Paths a start makes read-only inside the folders the child writes in, each by a bind the
// exec helper makes with the kernel's own calls (tens of microseconds each, where one of
// bubblewrap's walks the mount table): a folder of thousands of old files is held whole.
// Past them the outcome compares what is left, before and after.
inline constexpr std::size_t kept_budget = 4096;

// bubblewrap's arguments for a child that may write only in writable: "/" read-only, /dev/shm
// too, the devices usable (the exec helper makes the rest of /dev read-only), a /proc and
// System V and message queue namespaces of its own, each folder of writable (resolved; a
// missing one as the nearest folder above it that exists) bound writable over itself, and each
// existing folder of hidden covered by an empty read-only tmpfs, so the child sees nothing of
// it. The exec helper gets what it needs to make its binds and drops every capability before
// the exec.
std::vector<std::string> arguments(std::vector<std::filesystem::path> const& writable, std::vector<std::filesystem::path> const& hidden);

// At or below /dev (but for /dev/shm, a folder as any other) or /proc, which the sandbox makes
// of its own: never bound again.
bool made_by_the_sandbox(std::filesystem::path const& path);

// The folder a child writing in folder is given writable: the folder resolved, or the nearest
// one above it that exists (what the child makes below it is then its own).
std::filesystem::path writable_folder(std::filesystem::path const& folder);

namespace testing {

// Another tool (one that fails, to stand for refused namespaces); the try is made again.
void use_tool(std::filesystem::path tool);
// Back to bubblewrap on PATH.
void reset();

}

}
