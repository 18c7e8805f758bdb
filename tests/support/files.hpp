#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ombrix::tests {

// The whole file; empty when it cannot be read.
inline std::string read_bytes(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

}
