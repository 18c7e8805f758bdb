#pragma once
// Known folders, mapped to their Linux counterparts.

#include "platform/error.hpp"

#include <filesystem>
#include <string_view>
#include <vector>

namespace ombrix::platform {

// $XDG_DATA_HOME, else ~/.local/share (stands for the local application-data folder).
Result<std::filesystem::path> local_data_dir();

// $TMPDIR, else /tmp. Shared with other users: create files in it exclusively.
std::filesystem::path temp_dir();

// The XDG user directory DOWNLOAD, else ~/Downloads.
Result<std::filesystem::path> downloads_dir();

Result<std::filesystem::path> home_dir();

// The folders of a PATH value that are searched: only absolute ones. An empty or relative
// entry would make the working folder (whatever it is then) a place programs come from.
std::vector<std::string_view> path_search_folders(std::string_view path);

// Creates folder and any missing folder above it, each readable by this user only (0700);
// folders already there are left as they are. Fails when one is not a folder.
Result<void> create_private_directories(std::filesystem::path const& folder);

}
