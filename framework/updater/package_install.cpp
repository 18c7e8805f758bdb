#include "framework/updater/package_install.hpp"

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

fs::path staging_path(fs::path const& executable)
{
    std::array<unsigned char, 8> random {};
    if (sodium_init() >= 0)
        randombytes_buf(random.data(), random.size());
    std::string suffix;
    for (auto byte : random)
        suffix += fmt::format("{:02x}", byte);
    return executable.parent_path() / fmt::format(".{}.update-{}", executable.filename().string(), suffix);
}

void discard_staged(fs::path const& staged)
{
    std::error_code ignored;
    fs::remove(staged, ignored);
    fs::remove(fs::path(staged.string() + ".part"), ignored);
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
