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

// Why no sandbox can be made here (the tool is missing, or the kernel or a container refuses
// the namespaces), nothing when it can. Tried once, with the tool itself.
std::optional<std::string> unavailable();

// The reason above, only to the first caller after the try found one: for the one log line.
std::optional<std::string> take_report();

// The tool, found on PATH when the try is made.
std::filesystem::path tool();

// A folder holding this many protected files is bound as one, when nothing the child writes
// lies at or below it: each bind costs bubblewrap a walk of the mount table, so one per file
// grows with the square of their number (about 1.5 s for 900 files here).
inline constexpr std::size_t folder_bind_threshold = 32;
// Binds one start makes, folders and files together, so a start costs the same however
// many files the task and the running tasks have: what is left over is held by the
// argument check alone (the first paths given are bound first).
inline constexpr std::size_t bind_budget = 64;

// What a start binds, and how many protected files each rule holds.
struct Binds {
    // bubblewrap's arguments: each bound path read-only over itself, then each hidden folder
    // under an empty read-only tmpfs.
    std::vector<std::string> arguments;
    std::size_t folders { 0 };
    // Held by the kernel inside a bound folder, and one by one.
    std::size_t files_in_folders { 0 };
    std::size_t files { 0 };
    // Over the budget: held by the argument check alone.
    std::size_t left { 0 };
};

// Binds each existing regular file and folder of read_only (links resolved, the first
// given first) read-only over itself. Devices, FIFOs and sockets are never bound: a bind
// would make /dev/null read-only and nodev for the child, and a read-only bind does not
// stop a connect. A path that does not exist is not bound: nothing there can be lost, and
// what a running task is about to make is held by the argument check. Many files of a
// folder nothing the child writes is at or below (writable: the folders it writes in) are
// bound as that folder. Each existing folder of hidden is covered by an empty read-only
// tmpfs, so the child sees nothing of it.
// resolved: more of them, resolved already (a running task's files, when it started), after
// read_only; each costs one stat, so a start does not walk every running task's paths again.
Binds bind_arguments(std::vector<std::filesystem::path> const& read_only, std::vector<std::filesystem::path> const& writable,
    std::vector<std::filesystem::path> const& hidden = {}, std::vector<std::filesystem::path> const& resolved = {});

namespace testing {

// Another tool (one that fails, to stand for refused namespaces); the try is made again.
void use_tool(std::filesystem::path tool);
// Back to bubblewrap on PATH.
void reset();

}

}
