/*
 * Gives the processes of one user a place in the file system to meet: a folder only that user can
 * enter, stream sockets bound to names, and lock files. The folder search tries its candidates in
 * turn against one check of type, owner and mode. Listening and connecting both build their
 * address with local_address and keep the result in scope until the system call returns, because a
 * long path resolves through the descriptor held in it.
 */
#include "platform/local_socket.hpp"

#include "platform/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ombrix::platform {

namespace {

// A socket address for path. A path too long for one is reached through a descriptor of
// its folder instead (/proc/self/fd/<n>/<name>), held open until the bind or connect is done.
struct LocalAddress {
    sockaddr_un address {};
    Fd folder;
};

Result<LocalAddress> local_address(std::filesystem::path const& path)
{
    LocalAddress local;
    local.address.sun_family = AF_UNIX;
    auto text = path.native();
    // With the 108-byte sun_path of Linux, a path of 107 bytes is used as it stands and one of 108
    // goes through the folder. As "/proc/self/fd/7/" takes 16 bytes, a file name of up to 91 then
    // fits.
    if (!text.empty() && text.size() >= sizeof local.address.sun_path) {
        local.folder = Fd(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!local.folder)
            return std::unexpected(from_errno("open " + path.parent_path().string(), errno));
        text = fmt::format("/proc/self/fd/{}/{}", local.folder.get(), path.filename().string());
    }
    // An empty path is refused because an address starting with a zero byte would name a socket in
    // Linux's abstract namespace, outside the file system and its permissions.
    if (text.empty() || text.size() >= sizeof local.address.sun_path)
        return make_error(Code::invalid_argument, fmt::format("{}: too long for a socket address", path.string()));
    // No terminator is copied: the address began zeroed and the text is shorter than sun_path, so
    // a zero byte always follows it.
    std::memcpy(local.address.sun_path, text.data(), text.size());
    return local;
}

}

Result<void> check_private_folder(std::filesystem::path const& folder)
{
    struct stat info {};
    // lstat looks at a link itself, which then fails the folder test below.
    if (::lstat(folder.c_str(), &info) != 0)
        return std::unexpected(from_errno("lstat " + folder.string(), errno));
    if (!S_ISDIR(info.st_mode))
        return make_error(Code::denied, fmt::format("{} is not a folder", folder.string()));
    if (info.st_uid != ::geteuid())
        return make_error(Code::denied, fmt::format("{} belongs to another user", folder.string()));
    // Mode 0700 leaves nothing under the mask; 0750 leaves 050 and is denied.
    if ((info.st_mode & 077) != 0)
        return make_error(Code::denied, fmt::format("{} may be entered by other users", folder.string()));
    return {};
}

Result<std::filesystem::path> private_runtime_dir()
{
    // A candidate that fails its check is passed over and its error dropped; only errors from the
    // last choice reach the caller.
    if (char const* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/' && check_private_folder(xdg))
        return std::filesystem::path(xdg);
    auto const login = std::filesystem::path(fmt::format("/run/user/{}", ::geteuid()));
    if (check_private_folder(login))
        return login;
    // Not the shared temporary folder: another user could make the name there first, and the
    // lock it should hold would be lost. Nobody but this user can make anything here.
    auto const own = TRY(local_data_dir()) / "ombrix" / "run";
    TRY_VOID(create_private_directories(own));
    // Checked even after the creation, since a folder that was already there may have another
    // owner or mode.
    TRY_VOID(check_private_folder(own));
    return own;
}

Result<Fd> listen_local(std::filesystem::path const& path, int backlog)
{
    auto const local = TRY(local_address(path));
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return std::unexpected(from_errno("socket", errno));
    // bind fails on a name that exists, even a socket file whose listener is gone. The address is
    // built first, so a path that cannot be addressed removes nothing.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(from_errno("unlink " + path.string(), errno));
    if (::bind(fd.get(), reinterpret_cast<sockaddr const*>(&local.address), sizeof local.address) != 0)
        return std::unexpected(from_errno("bind " + path.string(), errno));
    if (::listen(fd.get(), backlog) != 0)
        return std::unexpected(from_errno("listen", errno));
    return fd;
}

Result<Fd> connect_local(std::filesystem::path const& path)
{
    auto const local = TRY(local_address(path));
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return std::unexpected(from_errno("socket", errno));
    int rc;
    do
        rc = ::connect(fd.get(), reinterpret_cast<sockaddr const*>(&local.address), sizeof local.address);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return std::unexpected(from_errno("connect " + path.string(), errno));
    return fd;
}

Result<uid_t> local_peer_owner(int connected_fd)
{
    ucred credentials {};
    socklen_t length = sizeof credentials;
    // The kernel supplies these credentials, so the answer rests on nothing the peer sends.
    if (::getsockopt(connected_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return std::unexpected(from_errno("getsockopt SO_PEERCRED", errno));
    return credentials.uid;
}

Result<Fd> try_lock_file(std::filesystem::path const& path)
{
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return std::unexpected(from_errno("open " + path.string(), errno));
    int rc;
    // flock ties the lock to this open of the file, so a second open conflicts even within one
    // process. LOCK_NB makes a held lock fail at once instead of waiting.
    do
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Kept before the message is built, as formatting may change errno.
        int const failure = errno;
        if (failure == EWOULDBLOCK)
            return make_error(Code::unavailable, fmt::format("{} is held by another instance", path.string()));
        return std::unexpected(from_errno("flock " + path.string(), failure));
    }
    return fd;
}

}
