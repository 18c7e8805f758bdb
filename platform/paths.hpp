#pragma once
// Known folders, mapped to their Linux counterparts.

#include "platform/error.hpp"

#include <filesystem>

namespace ombrix::platform {

// $XDG_DATA_HOME, else ~/.local/share (stands for the local application-data folder).
Result<std::filesystem::path> local_data_dir();

// $TMPDIR, else /tmp. Shared with other users: create files in it exclusively.
std::filesystem::path temp_dir();

// The XDG user directory DOWNLOAD, else ~/Downloads.
Result<std::filesystem::path> downloads_dir();

Result<std::filesystem::path> home_dir();

}
