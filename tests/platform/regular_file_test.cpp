// Reading a path someone else may have changed: only a regular file is opened, and nothing
// put there in its place holds the open up.

#include "platform/paths.hpp"
#include "platform/regular_file.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace ombrix;

// Runs work, bounded for a loaded machine; past the bound a writer opens each FIFO so that a
// waiting open goes on (and the test fails).
template<typename Work>
auto without_waiting_on(std::vector<fs::path> const& fifos, Work work)
{
    auto done = std::async(std::launch::async, std::move(work));
    while (done.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        ADD_FAILURE() << "an open waits on a FIFO";
        for (auto const& fifo : fifos)
            ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    }
    return done.get();
}

TEST(RegularFile, OnlyARegularFileOrALinkToOneOpensAndNothingElseWaits)
{
    tests::TempDir const dir;
    tests::write_bytes(dir / "file", "bytes");
    fs::create_symlink(dir / "file", dir / "link-to-file");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
    sockaddr_un address { .sun_family = AF_UNIX, .sun_path = {} };
    ASSERT_LT((dir / "socket").string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, (dir / "socket").c_str());
    int const socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(socket);
    fs::create_directory(dir / "folder");

    struct Row {
        std::string name;
        std::string expected; // the bytes read, or the error
    };
    std::vector<Row> const rows {
        { "file", "bytes" },
        { "link-to-file", "bytes" },
        { "fifo", (dir / "fifo").string() + ": not a regular file" },
        { "link-to-fifo", (dir / "link-to-fifo").string() + ": not a regular file" },
        { "socket", (dir / "socket").string() + ": not a regular file" },
        { "folder", (dir / "folder").string() + ": not a regular file" },
        { "/dev/null", "/dev/null: not a regular file" },
        { "/dev/tty", "/dev/tty: not a regular file" },
        { "missing", (dir / "missing").string() + ": No such file or directory" },
    };
    auto const outcomes = without_waiting_on({ dir / "fifo" }, [&] {
        std::vector<std::string> out;
        for (auto const& row : rows) {
            auto const path = row.name.starts_with('/') ? fs::path(row.name) : dir / row.name;
            auto opened = platform::open_regular_file(path);
            if (!opened) {
                out.push_back(opened.error().message);
                continue;
            }
            char buffer[16] = {};
            auto const got = ::read(opened->get(), buffer, sizeof buffer);
            // A descriptor that blocks, as any file read here expects.
            bool const blocking = (::fcntl(opened->get(), F_GETFL) & O_NONBLOCK) == 0;
            out.push_back(blocking ? std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0) : "non-blocking");
        }
        return out;
    });
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(outcomes[i], rows[i].expected);
    }
}

// The user's folder settings are read only from a regular file; a FIFO in its place is as no
// settings.
TEST(RegularFile, TheDownloadsSettingIsReadOnlyFromARegularFile)
{
    tests::TempDir const home;
    tests::ScopedEnv const set_home("HOME", home.path().string());
    tests::ScopedEnv const no_config("XDG_CONFIG_HOME", std::nullopt);
    auto const settings = home / ".config" / "user-dirs.dirs";
    tests::write_bytes(settings, "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    EXPECT_EQ(platform::downloads_dir().value(), home / "Fetched");

    fs::remove(settings);
    ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
    auto const found = without_waiting_on({ settings }, [] { return platform::downloads_dir(); });
    EXPECT_EQ(found.value(), home / "Downloads");
}

}
