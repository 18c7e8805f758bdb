#pragma once
// How an update package replaces the running executable: it is written beside it under a
// temporary name, checked, made executable and renamed over it in one step, so the path
// always holds a whole program, the old one or the new one.

#include "platform/error.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace ombrix::framework {

// Fails when the executable's folder cannot be written by this user (a system-wide
// install), telling the user to update with the system package manager.
Result<void> check_update_folder(std::filesystem::path const& executable);

// A fresh, unpredictable name in the executable's folder (nothing is created).
std::filesystem::path staging_path(std::filesystem::path const& executable);

// The staged file and the download's part file beside it, when they exist.
void discard_staged(std::filesystem::path const& staged);

// Removes what update downloads left beside the executable when the program ended (it
// ends through _exit, so nothing is cleaned on the way out): the part files of downloads
// that never finished and verified packages that were never installed. Regular files of
// this user only, named as ours are.
void remove_stale_staging(std::filesystem::path const& executable);

// What a staged package must pass, read through an open descriptor of it (the signature,
// that it runs here) and at its path (the loader's listing); staged names it in messages.
using StagedCheck = std::function<Result<void>(int fd, std::filesystem::path const& staged)>;

// Opens the staged file as it is (a regular file of this user with one name, never through
// a link) and runs check on it.
Result<void> check_staged(std::filesystem::path const& staged, StagedCheck const& check);

// Where the executable an update replaced is kept: beside it, until the new one has started.
std::filesystem::path previous_executable(std::filesystem::path const& executable);

// Checks the staged file once more, just before it is used, makes it executable, keeps the
// executable as previous_executable (a second name of the same file) and renames the staged
// file over the executable, provided the path still names the very file that was checked.
// Nothing is renamed unless the previous one is kept.
Result<void> replace_executable(std::filesystem::path const& staged, std::filesystem::path const& executable,
    StagedCheck const& check);

// The way back is no longer needed once the program at the executable's path has started:
// removes previous_executable (a regular file of this user; never through a link).
void forget_previous_executable(std::filesystem::path const& executable);

}
