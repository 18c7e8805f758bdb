#pragma once
// A test that mounts file systems runs its body again in a mount namespace of its own (as
// root, through unshare): what it mounts there goes with that process, whatever becomes of it,
// and no other test or helper on the machine sees it.

#include "platform/environment.hpp"
#include "platform/process.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace ombrix::tests {

inline constexpr char const* private_mounts_variable = "OMBRIX_TEST_PRIVATE_MOUNTS";

// Mounting takes root: a test skips before it asks for a namespace elsewhere.
inline bool can_mount() { return ::geteuid() == 0; }

// True inside the run in a namespace of its own: the body goes on there. Outside, it runs
// the current test again inside one and reports its outcome, and the caller returns.
inline bool in_private_mounts()
{
    if (std::getenv(private_mounts_variable))
        return true;
    auto const* test = ::testing::UnitTest::GetInstance()->current_test_info();
    auto environment = platform::child_environment();
    environment.push_back(std::string(private_mounts_variable) + "=1");
    auto const ran = platform::run_to_completion({ .program = "unshare",
        .args = { "--mount", "--propagation", "private", std::filesystem::read_symlink("/proc/self/exe").string(),
            std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name() },
        .env = environment,
        .time_limit = std::chrono::minutes(4) });
    if (!ran) {
        ADD_FAILURE() << "unshare: " << ran.error().message;
        return false;
    }
    EXPECT_TRUE(ran->status.success()) << ran->status.text() << "\n" << ran->out << ran->err;
    EXPECT_NE(ran->out.find("[  PASSED  ] 1 test"), std::string::npos) << ran->out;
    return false;
}

}
