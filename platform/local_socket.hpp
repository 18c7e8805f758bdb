#pragma once
// Unix-domain stream sockets in a folder of this user's, who is at the other end of one, and
// the folder itself: the user's runtime folder, checked to be this user's alone.

#include "platform/error.hpp"
#include "platform/fd.hpp"

#include <filesystem>
#include <sys/types.h>

namespace ombrix::platform {

// Whether folder is a real folder (not a link) owned by this user that nobody else may
// enter (no group or other bits): denied when it is not, io when it cannot be looked at.
Result<void> check_private_folder(std::filesystem::path const& folder);

// The user's runtime folder: $XDG_RUNTIME_DIR when set and absolute, else /run/user/<uid>,
// else ombrix/run in the local data folder (made 0700 when missing), each only when
// check_private_folder accepts it. Never a name in the shared temporary folder.
Result<std::filesystem::path> private_runtime_dir();

// A close-on-exec listener at path; what is at path is removed first (the caller owns the
// name). A path longer than a socket address holds is reached through its folder's
// descriptor; invalid_argument when even that is too long (a very long file name).
Result<Fd> listen_local(std::filesystem::path const& path, int backlog);

// A close-on-exec connection to the listener at path.
Result<Fd> connect_local(std::filesystem::path const& path);

// The user at the other end of a connected Unix-domain socket, as the kernel recorded it
// when the connection was made.
Result<uid_t> local_peer_owner(int connected_fd);

// An exclusive lock on the file at path (created 0600, never through a link), held while the
// descriptor is open; unavailable when another open file holds it.
Result<Fd> try_lock_file(std::filesystem::path const& path);

}
