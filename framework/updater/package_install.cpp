#include "framework/updater/package_install.hpp"

#include "framework/log/log.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix::framework {

namespace fs = std::filesystem;

Result<void> check_update_folder(fs::path const& executable)
{
    auto const folder = executable.parent_path();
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
    return fmt::format(".{}.update-", executable.filename().string());
}

bool is_part_name(std::string_view name, std::string_view prefix)
{
    if (!name.starts_with(prefix) || !name.ends_with(part_suffix))
        return false;
    auto const hex = name.substr(prefix.size(), name.size() - prefix.size() - part_suffix.size());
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
    for (auto byte : random)
        suffix += fmt::format("{:02x}", byte);
    return executable.parent_path() / (staging_prefix(executable) + suffix);
}

void discard_staged(fs::path const& staged)
{
    std::error_code ignored;
    fs::remove(staged, ignored);
    fs::remove(fs::path(staged.string() + std::string(part_suffix)), ignored);
}

void remove_stale_parts(fs::path const& executable)
{
    auto const folder = executable.parent_path();
    auto const prefix = staging_prefix(executable);
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        auto const& path = it->path();
        struct stat info {};
        // lstat: a link is never followed, nor removed.
        if (!is_part_name(path.filename().native(), prefix) || ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)
            || info.st_uid != ::geteuid())
            continue;
        if (::unlink(path.c_str()) == 0)
            log::info("updater", "removed {}, left by an update download that did not finish", path.string());
    }
}

Result<void> replace_executable(fs::path const& staged, fs::path const& executable)
{
    if (::chmod(staged.c_str(), 0755) != 0)
        return std::unexpected(from_errno("chmod " + staged.string(), errno));
    if (::rename(staged.c_str(), executable.c_str()) != 0)
        return std::unexpected(from_errno("rename " + staged.string() + " to " + executable.string(), errno));
    return {};
}

}
