/*
 * Answers the page's folder listing and metadata requests. Both functions first have the scope
 * admit the path, then open the admitted result and work on that descriptor, so the data describes
 * the object that was opened. Errors name the path as the page gave it.
 */
#include "framework/plugins/fs_read.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace ombrix::framework {

namespace {

// 5 s and 250,999,999 ns give 5250; the rest of the millisecond is cut off. Times before 1970 work
// too: -1 s and 500,000,000 ns give -500.
nlohmann::json milliseconds(struct statx_timestamp const& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1'000'000;
}

}

Result<nlohmann::json> read_dir(std::string_view path, FsScope const& scope)
{
    auto real = TRY(scope.admit(path));
    auto failed = [&](int error) {
        return make_error(Code::io, fmt::format("failed to read directory at path: {} with error: {}", path, std::strerror(error)));
    };
    int fd = open_admitted(real, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return failed(errno);
    DIR* dir = fdopendir(fd);
    if (!dir) {
        // On failure the descriptor is still ours to close, and close may overwrite errno. On
        // success closedir closes it.
        int error = errno;
        close(fd);
        return failed(error);
    }
    auto entries = nlohmann::json::array();
    // readdir returns null both at the end and on failure; only errno tells them apart, so it's
    // cleared before each call.
    errno = 0;
    while (auto* entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        unsigned char type = entry->d_type;
        // Some file systems don't report a type, so it's looked up without following links. If
        // that fails too, all three flags are false, as they are for a socket or device.
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : S_ISLNK(info.st_mode) ? DT_LNK : DT_UNKNOWN;
        }
        entries.push_back({
            { "name", std::string(name) },
            { "isDirectory", type == DT_DIR },
            { "isFile", type == DT_REG },
            { "isSymlink", type == DT_LNK },
        });
        errno = 0;
    }
    // Saved before closedir can change it. A failure midway discards the entries read so far.
    int error = errno;
    closedir(dir);
    if (error != 0)
        return failed(error);
    return entries;
}

Result<nlohmann::json> stat_path(std::string_view path, FsScope const& scope)
{
    auto real = TRY(scope.admit(path));
    auto failed = [&](int error) {
        return make_error(Code::io, fmt::format("failed to get metadata of path: {} with error: {}", path, std::strerror(error)));
    };
    // O_PATH needs no read permission on the file itself, so metadata of an unreadable file is
    // still available.
    int const fd = open_admitted(real, O_PATH);
    if (fd < 0)
        return failed(errno);
    struct statx info {};
    int const done = statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &info);
    int const error = errno;
    close(fd);
    if (done != 0)
        return failed(error);
    auto mode = info.stx_mode;
    return nlohmann::json {
        { "isFile", S_ISREG(mode) },
        { "isDirectory", S_ISDIR(mode) },
        { "isSymlink", S_ISLNK(mode) },
        { "size", info.stx_size },
        { "mtime", milliseconds(info.stx_mtime) },
        { "atime", milliseconds(info.stx_atime) },
        { "birthtime", (info.stx_mask & STATX_BTIME) ? milliseconds(info.stx_btime) : nlohmann::json(nullptr) },
        { "readonly", (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 },
        { "fileAttributes", nullptr },
        { "dev", static_cast<std::uint64_t>(makedev(info.stx_dev_major, info.stx_dev_minor)) },
        { "ino", info.stx_ino },
        { "mode", mode },
        { "nlink", info.stx_nlink },
        { "uid", info.stx_uid },
        { "gid", info.stx_gid },
        { "rdev", static_cast<std::uint64_t>(makedev(info.stx_rdev_major, info.stx_rdev_minor)) },
        { "blksize", info.stx_blksize },
        { "blocks", info.stx_blocks },
    };
}

}
