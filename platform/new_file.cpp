/*
 * Removes what is at a path and creates a regular file there exclusively, starting over when
 * something reappears between the two steps. Both steps work relative to one open folder
 * descriptor, so they act on the same folder even if its path is changed meanwhile.
 */
#include "platform/new_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix::platform {

Result<Fd> create_new_file_at(int folder_fd, std::string const& name, mode_t mode, std::string const& shown)
{
    // Someone who keeps putting things back at the path wins a few rounds, never the file.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // A missing name is fine. With flags 0 a folder is not removed, so one at this name ends
        // the call with an error.
        if (::unlinkat(folder_fd, name.c_str(), 0) != 0 && errno != ENOENT)
            return std::unexpected(from_errno(fmt::format("remove {}", shown), errno));
        Fd fd(::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        // Something took the name after the removal, so the next round removes that as well.
        if (!fd && errno == EEXIST)
            continue;
        if (!fd)
            return std::unexpected(from_errno(shown, errno));
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0)
            return std::unexpected(from_errno(fmt::format("stat {}", shown), errno));
        if (!S_ISREG(info.st_mode) || info.st_nlink != 1)
            return make_error(Code::io, fmt::format("{} is not a new regular file", shown));
        return fd;
    }
    return make_error(Code::io, fmt::format("{} keeps being replaced while it is created", shown));
}

Result<Fd> create_new_file(std::filesystem::path const& path, mode_t mode)
{
    // A bare name such as "notes.txt" has an empty parent, which open would refuse.
    auto const folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    Fd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd)
        return std::unexpected(from_errno(folder.string(), errno));
    return create_new_file_at(folder_fd.get(), path.filename().string(), mode, path.string());
}

}
