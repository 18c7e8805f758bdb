// Start-up of the shipped executable as a real child process.

#include <array>
#include <cstdio>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

namespace {

struct Outcome {
    int status;
    std::string output;
};

Outcome run_shell(std::string const& command)
{
    Outcome outcome { -1, {} };
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return outcome;
    std::array<char, 4096> buffer;
    while (auto const read = std::fread(buffer.data(), 1, buffer.size(), pipe))
        outcome.output.append(buffer.data(), read);
    int const status = ::pclose(pipe);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

TEST(Startup, FailingToBuildTheApplicationEndsWithStatus101)
{
    // Without a display the window cannot be made: the application does not build.
    auto const outcome = run_shell("env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME=$(mktemp -d) timeout 30 "
                                   OMBRIX_BINARY_DIR "/src/ombrix 2>&1");
    EXPECT_EQ(outcome.status, 101);
    EXPECT_THAT(outcome.output, testing::HasSubstr("error while running the application: failed to initialise GTK"));
}

}
