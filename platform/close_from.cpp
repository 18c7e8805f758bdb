/*
 * Closes descriptors in up to three ways, each tried only when the one before reports failure. The
 * folder is read by raw system calls into a stack buffer, because opendir would allocate. A
 * listing that breaks off midway leads to the numeric loop, which may close a number again; that
 * merely fails.
 */
#include "platform/close_from.hpp"

#include <cstdint>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ombrix::platform {

namespace {

// Matches the kernel's getdents64 record: the name starts at byte 19 and runs past the declared
// array to its NUL.
struct DirectoryEntry {
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// False when /proc cannot be read, so nothing is known to be closed.
__attribute__((no_sanitize("address", "undefined"))) bool close_listed(int lowest) noexcept
{
    int const folder = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder < 0)
        return false;
    alignas(8) char buffer[4096];
    bool complete = true;
    for (;;) {
        long const got = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
        if (got == 0)
            break;
        if (got < 0) {
            complete = false;
            break;
        }
        for (long at = 0; at < got;) {
            auto const* entry = reinterpret_cast<DirectoryEntry const*>(buffer + at);
            // The length covers the padding too, so it leads to the next record.
            at += entry->length;
            int fd = 0;
            bool number = entry->name[0] != '\0';
            for (char const* c = entry->name; *c && number; ++c) {
                number = *c >= '0' && *c <= '9';
                fd = fd * 10 + (*c - '0');
            }
            // The folder's own descriptor is still being read, so it is closed after the loop. "."
            // and ".." are no numbers.
            if (number && fd >= lowest && fd != folder)
                ::syscall(SYS_close, fd);
        }
    }
    ::syscall(SYS_close, folder);
    return complete;
}

}

__attribute__((no_sanitize("address", "undefined"))) void close_descriptors_from(int lowest) noexcept
{
    // Refused on kernels before 5.9 and by some sandboxes (ENOSYS, EPERM).
    if (::syscall(SYS_close_range, lowest, ~0U, 0) == 0)
        return;
    if (close_listed(lowest))
        return;
    rlimit limit {};
    // Bounds the loop when the limit is unreadable or infinite.
    long end = 1024 * 1024;
    if (::syscall(SYS_getrlimit, RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        end = static_cast<long>(limit.rlim_cur);
    for (long fd = lowest; fd < end; ++fd)
        ::syscall(SYS_close, fd);
}

}
