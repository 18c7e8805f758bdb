// plugin:process|restart replaces the running image, and the new image claims the
// single-instance port.

#include "src/single_instance.hpp"
#include "tests/support/webdriver.hpp"

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// The socket inode of the listener on 127.0.0.1:port, from the kernel's table.
std::optional<std::string> listener_inode(std::uint16_t port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    auto const local = fmt::format("0100007F:{:04X}", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local_end, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (fields >> slot >> local_end >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode
            && local_end == local && state == "0A")
            return inode;
    }
    return std::nullopt;
}

// The process holding the socket of that inode.
std::optional<int> owner_of(std::string const& inode)
{
    auto const target = "socket:[" + inode + "]";
    std::error_code error;
    for (auto const& process : fs::directory_iterator("/proc", error)) {
        int pid = 0;
        try {
            pid = std::stoi(process.path().filename().string());
        } catch (...) {
            continue;
        }
        for (auto const& fd : fs::directory_iterator(process.path() / "fd", error)) {
            if (fs::read_symlink(fd.path(), error) == target)
                return pid;
        }
    }
    return std::nullopt;
}

TEST(Restart, TheNewImageOwnsTheSingleInstancePort)
{
    auto app = ombrix::e2e::AppSession::start();
    auto const before = listener_inode(ombrix::single_instance_port);
    ASSERT_TRUE(before.has_value());
    auto const pid = owner_of(*before);
    ASSERT_TRUE(pid.has_value());

    // Later than the script's own answer: the driver loses the page when the image goes.
    app->execute(R"JS(setTimeout(() => window.__OMBRIX_IPC__.invoke("plugin:process|restart", {}), 200); return null;)JS");

    std::optional<std::string> after;
    for (int i = 0; i < 600; ++i) {
        after = listener_inode(ombrix::single_instance_port);
        if (after && *after != *before)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(after.has_value());
    ASSERT_NE(*after, *before);
    // The same process, now the new image, holds the new listener.
    EXPECT_EQ(owner_of(*after), pid);
    std::ifstream cmdline(fmt::format("/proc/{}/cmdline", *pid));
    EXPECT_TRUE(cmdline.good());
}

}
