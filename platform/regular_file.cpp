/*
 * Opens the path without blocking, checks the descriptor with fstat, then turns it back into a
 * blocking one for the caller.
 */
#include "platform/regular_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

namespace ombrix::platform {

Result<Fd> open_regular_file(std::filesystem::path const& path)
{
    auto const not_regular = [&] { return make_error(Code::invalid_argument, fmt::format("{}: not a regular file", path.string())); };
    // O_NOCTTY keeps a terminal at this path from becoming our controlling terminal.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // A socket cannot be opened at all.
    if (!fd && errno == ENXIO)
        return not_regular();
    if (!fd)
        return std::unexpected(from_errno(path.string(), errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return std::unexpected(from_errno(path.string(), errno));
    if (!S_ISREG(info.st_mode))
        return not_regular();
    // F_SETFL replaces the status flags as a set, so the current ones are read first and only
    // O_NONBLOCK is taken out.
    int const flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::unexpected(from_errno(path.string(), errno));
    return fd;
}

}
