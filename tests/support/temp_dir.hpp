#pragma once
// A private folder under the temporary folder, removed with everything in it when the owner
// goes, so that a test which fails half-way leaves nothing behind.

#include "platform/paths.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ombrix::tests {

class TempDir {
public:
    // The name starts with prefix, so that a folder left by a killed run says whose it was.
    explicit TempDir(std::string_view prefix = "ombrix-test")
    {
        std::string pattern = (platform::temp_dir() / (std::string(prefix) + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    std::filesystem::path const& path() const { return m_path; }
    std::filesystem::path operator/(std::filesystem::path const& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// A fixture whose every test has a folder of its own.
class TempFolder : public ::testing::Test {
protected:
    TempDir m_temp;
    std::filesystem::path const m_dir = m_temp.path();
};

}
