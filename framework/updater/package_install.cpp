/*
 * Moves a downloaded package into the place of the executable and cleans up around it. Staged
 * files sit in the executable's own folder under a recognisable random name, so the final rename
 * stays within one folder and leftovers can be found later. Replacing goes in a fixed order: open
 * and check the staged file, confirm the path still names it, keep the old program, rename. The
 * kept program stays until forget_previous_executable is called, and until then later updates do
 * not overwrite it.
 */
#include "framework/updater/package_install.hpp"

#include "framework/log/log.hpp"
#include "platform/fd.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix::framework {

namespace fs = std::filesystem;

Result<void> check_update_folder(fs::path const& executable)
{
    auto const folder = executable.parent_path();
    // Renaming over a file needs write permission on its folder, not on the file, so the folder is
    // what gets tested.
    if (::access(folder.c_str(), W_OK) != 0)
        return make_error(Code::denied,
            fmt::format("OmbriX cannot replace itself in {}, which this user cannot write: update with the system package manager",
                folder.string()));
    return {};
}

namespace {

constexpr std::size_t staging_random_bytes = 8;
constexpr std::string_view part_suffix = ".part";

std::string staging_prefix(fs::path const& executable)
{
    // For an executable named ombrix this is ".ombrix.update-". staging_path and
    // remove_stale_staging share it, so a change here also changes which leftovers are recognised.
    return fmt::format(".{}.update-", executable.filename().string());
}

// A staged package's name, or its part file's.
bool is_staging_name(std::string_view name, std::string_view prefix)
{
    if (!name.starts_with(prefix))
        return false;
    if (name.ends_with(part_suffix))
        name.remove_suffix(part_suffix.size());
    // The prefix ends in "-", which ".part" does not contain, so removing the suffix never cuts
    // into the prefix and this start is in range.
    auto const hex = name.substr(prefix.size());
    // Must match what staging_path writes: 8 bytes as 16 lowercase digits. Another length or an
    // uppercase digit leaves the file alone.
    return hex.size() == 2 * staging_random_bytes
        && std::ranges::all_of(hex, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}

fs::path staging_path(fs::path const& executable)
{
    std::array<unsigned char, staging_random_bytes> random {};
    if (sodium_init() >= 0)
        randombytes_buf(random.data(), random.size());
    std::string suffix;
    // Two digits for each byte, with a leading zero, so 0x0a becomes "0a" and the length is
    // constant.
    for (auto byte : random)
        suffix += fmt::format("{:02x}", byte);
    return executable.parent_path() / (staging_prefix(executable) + suffix);
}

void discard_staged(fs::path const& staged)
{
    // Cleanup is best effort: a file that is missing or cannot be removed is passed over without a
    // report.
    std::error_code ignored;
    fs::remove(staged, ignored);
    fs::remove(fs::path(staged.string() + std::string(part_suffix)), ignored);
}

void remove_stale_staging(fs::path const& executable)
{
    auto const folder = executable.parent_path();
    auto const prefix = staging_prefix(executable);
    std::error_code error;
    // The error_code forms keep a missing or unreadable folder from throwing; the loop just ends.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        auto const& path = it->path();
        struct stat info {};
        // lstat: a link is never followed, nor removed.
        if (!is_staging_name(path.filename().native(), prefix) || ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)
            || info.st_uid != ::geteuid())
            continue;
        if (::unlink(path.c_str()) == 0)
            log::info("updater", "removed {}, left by an update that was not installed", path.string());
    }
}

fs::path previous_executable(fs::path const& executable)
{
    return fs::path(executable.string() + ".previous");
}

namespace {

// A second name of the executable, made under a fresh name and renamed over an older one, so
// previous_executable always holds a whole program. A copy where the file system has no
// second names.
Result<void> keep_previous(fs::path const& executable)
{
    auto const previous = previous_executable(executable);
    // One kept already means the executable has not started since the update that kept it:
    // the way back stays the program that last started.
    struct stat kept {};
    if (::lstat(previous.c_str(), &kept) == 0 && S_ISREG(kept.st_mode) && kept.st_uid == ::geteuid())
        return {};
    // A part file's name: what a start finds of it after a crash is removed as stale.
    auto const fresh = staging_path(executable).string() + std::string(part_suffix);
    // link fails when the fresh name already exists, and so does the copy with copy_options::none,
    // so neither overwrites a file.
    if (::link(executable.c_str(), fresh.c_str()) != 0) {
        std::error_code error;
        fs::copy_file(executable, fresh, fs::copy_options::none, error);
        if (error) {
            std::error_code ignored;
            fs::remove(fresh, ignored);
            return std::unexpected(from_error_code("keep " + executable.string() + " as " + previous.string(), error));
        }
    }
    if (::rename(fresh.c_str(), previous.c_str()) != 0) {
        // Saved first, because unlink may change errno.
        auto const failure = errno;
        ::unlink(fresh.c_str());
        return std::unexpected(from_errno("keep " + executable.string() + " as " + previous.string(), failure));
    }
    return {};
}

// The open staged file with its status at opening. replace_executable compares the device and
// inode in info with the path later.
struct OpenedStaged {
    platform::Fd fd;
    struct stat info {};
};

Result<OpenedStaged> open_checked(fs::path const& staged, StagedCheck const& check)
{
    auto const shown = staged.string();
    // Non-blocking: whatever stands at the path, the open returns.
    OpenedStaged opened { .fd = platform::Fd(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) };
    if (!opened.fd)
        return std::unexpected(from_errno("open " + shown, errno));
    if (::fstat(opened.fd.get(), &opened.info) != 0)
        return std::unexpected(from_errno("stat " + shown, errno));
    // A link count other than 1 means the file has a second name, through which it could be
    // changed, or that it was already unlinked.
    if (!S_ISREG(opened.info.st_mode) || opened.info.st_uid != ::geteuid() || opened.info.st_nlink != 1)
        return make_error(Code::denied, shown + " is no longer the package that was downloaded");
    // Runs after the tests above, so the check is handed only a regular file of this user.
    TRY_VOID(check(opened.fd.get(), staged));
    return opened;
}

}

Result<void> check_staged(fs::path const& staged, StagedCheck const& check)
{
    // Only the verdict is kept and the descriptor closes here, so replace_executable opens and
    // checks the file again.
    TRY(open_checked(staged, check));
    return {};
}

Result<void> replace_executable(fs::path const& staged, fs::path const& executable, StagedCheck const& check)
{
    auto const opened = TRY(open_checked(staged, check));
    // Works on the descriptor, so the mode changes on the file that was checked, whatever the path
    // names by now.
    if (::fchmod(opened.fd.get(), 0755) != 0)
        return std::unexpected(from_errno("chmod " + staged.string(), errno));
    // The path must still name the file just checked.
    struct stat now {};
    // Device and inode together identify a file, so a different file put at the same path is
    // refused even if its contents are equal.
    if (::lstat(staged.c_str(), &now) != 0 || now.st_dev != opened.info.st_dev || now.st_ino != opened.info.st_ino)
        return make_error(Code::denied, staged.string() + " is no longer the package that was downloaded");
    // Must come before the rename, which drops the executable's old name. If the rename then
    // fails, the executable is untouched and the kept program simply remains.
    TRY_VOID(keep_previous(executable));
    if (::rename(staged.c_str(), executable.c_str()) != 0)
        return std::unexpected(from_errno("rename " + staged.string() + " to " + executable.string(), errno));
    return {};
}

// Call it only once the new program has started. Until the kept file is gone, keep_previous leaves
// it as it is, so the next update would keep that older program instead of the current one.
void forget_previous_executable(fs::path const& executable)
{
    auto const previous = previous_executable(executable);
    struct stat info {};
    if (::lstat(previous.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        return;
    if (::unlink(previous.c_str()) == 0)
        log::info("updater", "removed {}: {} has started", previous.string(), executable.string());
}

}
