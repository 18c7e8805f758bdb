#pragma once
// Fixtures of the probe tests: executable scripts in a folder (and the log captured in a file).

#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ombrix::tests {

inline std::filesystem::path write_script(std::filesystem::path const& path, std::string const& text,
    std::filesystem::perms perms = std::filesystem::perms(0755))
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::permissions(path, perms);
    return path;
}

}
