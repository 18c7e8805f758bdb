#pragma once
// A folder of each test's own, for the log and shell tests.

#include "tests/storage/temp_dir.hpp"
#include "tests/support/files.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace ombrix::tests {

class TempFolder : public ::testing::Test {
protected:
    TempDir m_temp;
    std::filesystem::path const m_dir = m_temp.path();
};

}
