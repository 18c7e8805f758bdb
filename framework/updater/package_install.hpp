#pragma once
// How an update package replaces the running executable: it is written beside it under a
// temporary name, checked, made executable and renamed over it in one step, so the path
// always holds a whole program, the old one or the new one.

#include "platform/error.hpp"

#include <filesystem>

namespace ombrix::framework {

// Fails when the executable's folder cannot be written by this user (a system-wide
// install), telling the user to update with the system package manager.
Result<void> check_update_folder(std::filesystem::path const& executable);

// A fresh, unpredictable name in the executable's folder (nothing is created).
std::filesystem::path staging_path(std::filesystem::path const& executable);

// The staged file and the download's part file beside it, when they exist.
void discard_staged(std::filesystem::path const& staged);

// Removes the part files of downloads that never finished (the program ended during one)
// beside the executable: regular files of this user only, named as our part files are.
void remove_stale_parts(std::filesystem::path const& executable);

// Makes the staged file executable and renames it over the executable.
Result<void> replace_executable(std::filesystem::path const& staged, std::filesystem::path const& executable);

}
