// Start-up of the shipped executable as a real child process.

#include "src/services/ffmpeg_sources.hpp"
#include "src/storage/connection.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace ombrix;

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
    tests::TempDir const data { "ombrix-no-display" };
    auto const outcome = run_shell(fmt::format("env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME='{}' timeout 30 '{}' 2>&1",
        data.path().string(), e2e::shipped_binary().string()));
    EXPECT_EQ(outcome.status, 101);
    EXPECT_THAT(outcome.output, testing::HasSubstr("error while running the application: failed to initialise GTK"));
}

// A name server on a loopback address that takes every question and never answers.
class SilentNameServer {
public:
    static constexpr char const* address = "127.83.0.53";

    SilentNameServer()
        : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in where {};
        where.sin_family = AF_INET;
        where.sin_port = htons(53);
        ::inet_pton(AF_INET, address, &where.sin_addr);
        m_bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    }
    ~SilentNameServer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool bound() const { return m_bound; }
    // Whether a question has come in (and is left unanswered in the queue).
    bool asked() const
    {
        char byte;
        return ::recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
    }

private:
    int m_fd;
    bool m_bound = false;
};

std::vector<std::string> catalogue_keys(std::filesystem::path const& file)
{
    auto connection = storage::Connection::open(storage::DatabaseTarget::file(file, storage::OpenMode::ReadWrite)).value();
    auto statement = connection->query("SELECT row_key FROM ffmpeg_versions ORDER BY row_key").value();
    return statement.fetch_all([](storage::Row const& row) { return std::string(row.text(0)); }).value();
}

TEST(Startup, ANameServerThatNeverAnswersHoldsUpNoWindowAndTheBuiltInCatalogueIsWritten)
{
    // The resolver's own limits are far beyond any wait of the start: only the program's
    // own bound can let the window come.
    tests::TempDir const temp { "ombrix-dead-dns" };
    auto const& home = temp.path();
    auto const resolv = home / "resolv.conf";
    std::ofstream(resolv) << "nameserver " << SilentNameServer::address << "\noptions timeout:30 attempts:5\n";
    // The program gets its own view of /etc/resolv.conf in a mount namespace of its own.
    auto const wrapper = home / "with-dead-dns";
    std::ofstream(wrapper) << "#!/bin/sh\nexec unshare -m -- /bin/sh -c 'mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"' "
                           << resolv << " " << e2e::shipped_binary().string() << " \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    if (::geteuid() != 0
        || run_shell(fmt::format("unshare -m -- /bin/sh -c 'mount --bind {} /etc/resolv.conf' 2>&1", resolv.string())).status != 0)
        GTEST_SKIP() << "needs root and mount namespaces";
    SilentNameServer name_server;
    if (!name_server.bound())
        GTEST_SKIP() << "cannot listen on " << SilentNameServer::address << ":53";

    {
        // The default catalogue endpoints, whose host name has to be looked up.
        auto app = e2e::AppSession::start({ .binary = wrapper, .env = { { "OMBRIX_FFMPEG_SOURCES_URL", "" } }, .home = home });
        EXPECT_EQ(app->execute("return typeof window.__OMBRIX_IPC__;"), "object");
        app->stop();
    }
    EXPECT_TRUE(name_server.asked()) << "the program never asked the name server";

    std::vector<std::string> builtin;
    for (auto const& entry : services::build_ffmpeg_sources())
        builtin.push_back(records::ffmpeg_source_row_key(entry));
    std::ranges::sort(builtin);
    EXPECT_EQ(catalogue_keys(home / "data" / "ombrix" / "ombrix.db"), builtin);
}

}
