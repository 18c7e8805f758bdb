#pragma once
// A child in namespaces of its own, through bubblewrap: the paths it must not write are
// bound read-only over themselves, so a write to one fails in the kernel ("Read-only file
// system") whatever syntax named it, and its PID namespace ends every process it started
// once it exits or we die. Inside the process layer; callers ask for it in SpawnOptions.

#include "platform/error.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::platform::sandbox {

// The paths every sandboxed child gets read-only beside its own: the program's folders and
// executable, handed down once by start-up.
void set_protected(std::vector<std::filesystem::path> paths);
std::vector<std::filesystem::path> protected_paths();

// Why no sandbox can be made here (the tool is missing, or the kernel or a container refuses
// the namespaces), nothing when it can. Tried once, with the tool itself.
std::optional<std::string> unavailable();

// The reason above, only to the first caller after the try found one: for the one log line.
std::optional<std::string> take_report();

// The tool, found on PATH when the try is made.
std::filesystem::path tool();

// A folder holding this many protected files is bound as one, when none of the child's own
// outputs lies in it: each bind costs bubblewrap a walk of the mount table, so one per file
// grows with the square of their number (about 0.8 s for 1,000 files here).
inline constexpr std::size_t folder_bind_threshold = 32;
// Binds one start takes; bubblewrap itself stops at 9,000 arguments.
inline constexpr std::size_t bind_limit = 1000;

// bubblewrap's arguments that bind each existing path read-only over itself, links
// resolved. A path that does not exist is not bound: nothing there can be lost, and what
// a running task is about to make is held by the argument check. Files that share a
// folder with no output of the child's (writable: the folders it may write in) are bound
// as that folder when there are many. Fails, naming the folder, when the binds would pass
// bind_limit.
Result<std::vector<std::string>> bind_arguments(
    std::vector<std::filesystem::path> const& read_only, std::vector<std::filesystem::path> const& writable);

namespace testing {

// Another tool (one that fails, to stand for refused namespaces); the try is made again.
void use_tool(std::filesystem::path tool);
// Back to bubblewrap on PATH.
void reset();

}

}
