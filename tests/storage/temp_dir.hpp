/*
 * Creates a uniquely named directory on construction and deletes its whole tree on destruction, so
 * callers need only keep the object in scope.
 */
#pragma once
// A private folder under the temporary folder, removed with everything in it.

#include "platform/paths.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace ombrix::tests {

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (platform::temp_dir() / "ombrix-test-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so the string holds the real name only
        // once it succeeds.
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir()
    {
        // A failed removal lands here instead of being thrown out of the destructor.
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

}
