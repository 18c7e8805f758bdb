// Start-up of the shipped executable as a real child process.

#include "platform/loopback.hpp"
#include "src/services/ffmpeg_sources.hpp"
#include "src/single_instance.hpp"
#include "src/storage/connection.hpp"
#include "tests/support/files.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <poll.h>
#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <spawn.h>
#include <csignal>
#include <thread>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

// The shipped program started through /bin/sh, its standard error kept in a file; ended with
// its group when the test ends.
class Started {
public:
    Started(std::string const& command, std::filesystem::path const& errors)
    {
        std::string const line = fmt::format("exec {} 2>'{}'", command, errors.string());
        char const* argv[] = { "/bin/sh", "-c", line.c_str(), nullptr };
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (::posix_spawn(&m_pid, "/bin/sh", nullptr, &attributes, const_cast<char* const*>(argv), environ) != 0)
            m_pid = -1;
        posix_spawnattr_destroy(&attributes);
    }
    ~Started()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(-m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    // The exit status once it has ended within limit; -1 while it runs.
    int wait(std::chrono::seconds limit)
    {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (!m_status && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return m_status.value_or(-1);
    }

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// The title of the first window whose name starts with prefix, once one is there (within a
// generous bound), and its X id; nothing when none came. A search may also list a window whose
// name is not (or no longer) readable, such as the toolkit's leader window: each is read in turn.
std::optional<std::pair<std::string, std::string>> window_named(std::string_view prefix, std::chrono::seconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto const found = run_shell(fmt::format("xdotool search --name '^{}' 2>/dev/null", prefix)).output;
        std::size_t at = 0;
        while (at < found.size()) {
            auto const end = std::min(found.find('\n', at), found.size());
            auto const id = found.substr(at, end - at);
            at = end + 1;
            if (id.empty())
                continue;
            auto name = run_shell(fmt::format("xdotool getwindowname {} 2>/dev/null", id)).output;
            if (name.ends_with('\n'))
                name.pop_back();
            if (name.starts_with(prefix))
                return std::pair { id, name };
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return std::nullopt;
}

constexpr std::string_view failure_title = "OmbriX could not start: ";

// Starts the program with its data in home/data, waits for the failure's window, checks its
// title, closes it as a user would and expects the program to end with status 1.
void expect_failure_window(std::string const& command, std::filesystem::path const& home, std::string_view reason)
{
    auto const errors = home / "stderr.txt";
    Started program(fmt::format("env XDG_DATA_HOME='{}' XDG_CACHE_HOME='{}' {}", (home / "data").string(),
                        (home / "cache").string(), command),
        errors);
    auto const window = window_named(failure_title, std::chrono::seconds(90));
    ASSERT_TRUE(window) << "no window tells why the start failed; standard error: " << tests::read_bytes(errors);
    EXPECT_THAT(window->second, testing::StartsWith(failure_title));
    EXPECT_THAT(window->second, testing::HasSubstr(std::string(reason)));
    // The window holds the program until it is closed; then it ends.
    EXPECT_EQ(program.wait(std::chrono::seconds(1)), -1);
    // Pressed and let go through the server's test extension: a key sent to the window itself
    // and let go once the window is gone stays down in the server, and its repeats close the
    // next test's window at once.
    auto const close = fmt::format("xdotool windowfocus --sync {} key Escape", window->first);
    run_shell(close);
    auto status = program.wait(std::chrono::seconds(10));
    if (status == -1) {
        run_shell(close);
        status = program.wait(std::chrono::seconds(30));
    }
    EXPECT_EQ(status, 1);
    EXPECT_THAT(tests::read_bytes(errors), testing::HasSubstr(std::string(reason)));
}

TEST(Startup, AReadOnlyDataFolderIsShownInAWindowWithTheReason)
{
    tests::TempDir const temp { "ombrix-read-only" };
    auto const& home = temp.path();
    std::filesystem::create_directories(home / "data");
    std::filesystem::create_directories(home / "cache");
    // Root writes anywhere: the data folder is made read-only by a bind mount in a mount
    // namespace of the program's own.
    auto const read_only = fmt::format("unshare -m -- /bin/sh -c 'mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"' '{}' '{}'",
        (home / "data").string(), e2e::shipped_binary().string());
    if (::geteuid() != 0 || run_shell(fmt::format("unshare -m -- /bin/sh -c 'mount --bind {0} {0} && mount -o remount,bind,ro {0}' 2>&1", (home / "data").string())).status != 0)
        GTEST_SKIP() << "needs root and mount namespaces";
    // The log goes to standard output instead; the database is what cannot go on without
    // its folder.
    expect_failure_window(read_only, home, "failed to init db: sqlite3_open_v2: unable to open database file");
}

TEST(Startup, ADatabaseHeldByAnotherProgramEndsAfterItsWaitWithAWindow)
{
    tests::TempDir const temp { "ombrix-held-db" };
    auto const& home = temp.path();
    auto const file = home / "data" / "ombrix" / "ombrix.db";
    std::filesystem::create_directories(file.parent_path());
    auto holder = storage::Connection::open(storage::DatabaseTarget::file(file), { .busy_timeout = std::chrono::milliseconds(0), .wal = false, .foreign_keys = true }).value();
    ASSERT_TRUE(holder->execute_batch("PRAGMA journal_mode = DELETE; CREATE TABLE held (x); BEGIN EXCLUSIVE; INSERT INTO held VALUES (1);").has_value());
    expect_failure_window(fmt::format("'{}'", e2e::shipped_binary().string()), home, "database is locked");
    (void)holder->execute_batch("ROLLBACK");
    // Never moved: the file is the other program's.
    EXPECT_TRUE(std::filesystem::exists(file));
    for (auto const& entry : std::filesystem::directory_iterator(file.parent_path()))
        EXPECT_THAT(entry.path().filename().string(), testing::StartsWith("ombrix.db"));
}

// Whether something listens on the single-instance port of this host.
bool instance_listens()
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where {};
    where.sin_family = AF_INET;
    where.sin_port = htons(single_instance_port);
    ::inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
    bool const listening = ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    ::close(fd);
    return listening;
}

TEST(Startup, ASecondStartWhoseCommandLineCannotReachTheFirstSaysSoInAWindow)
{
    tests::TempDir const temp { "ombrix-second-start" };
    auto const& home = temp.path();
    Started first(fmt::format("env XDG_DATA_HOME='{0}/first' XDG_CACHE_HOME='{0}/first-cache' '{1}'", home.string(),
                      e2e::shipped_binary().string()),
        home / "first-stderr.txt");
    for (int i = 0; i < 300 && !instance_listens(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(instance_listens()) << tests::read_bytes(home / "first-stderr.txt");
    // More than the running instance takes, in words of 100,000 bytes (one argument holds
    // at most 128 KiB).
    std::string command = fmt::format("'{}'", e2e::shipped_binary().string());
    for (int i = 0; i < 11; ++i)
        command += R"sh( "$(head -c 100000 /dev/zero | tr '\0' a)")sh";
    expect_failure_window(command, home, "Another instance is running, but argument forwarding failed: the command line is");
    EXPECT_EQ(first.wait(std::chrono::seconds(0)), -1) << "the running instance ended";
}

TEST(Startup, WithoutALoopbackListenerTheStartIsShownInAWindow)
{
    tests::TempDir const temp { "ombrix-no-loopback" };
    if (::geteuid() != 0 || run_shell("unshare -n /bin/sh -c 'ip link set lo up && ip addr del 127.0.0.1/8 dev lo' 2>&1").status != 0)
        GTEST_SKIP() << "needs root and network namespaces";
    // A network namespace of its own whose loopback has no address, as a sandbox that
    // refuses the socket leaves it: neither the port nor one the system chooses can be bound.
    expect_failure_window(fmt::format("unshare -n /bin/sh -c 'ip link set lo up && ip addr del 127.0.0.1/8 dev lo && exec \"$0\"' '{}'",
                              e2e::shipped_binary().string()),
        temp.path(),
        "No loopback listener can be made: bind: Cannot assign requested address.");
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

// The catalogue's rows; the row of what the page's probe found on the machine is no entry of it
// (whether the probe has written it when the program stops is a race).
std::vector<std::string> catalogue_keys(std::filesystem::path const& file)
{
    auto connection = storage::Connection::open(storage::DatabaseTarget::file(file, storage::OpenMode::ReadWrite)).value();
    auto statement = connection->query("SELECT row_key FROM ffmpeg_versions ORDER BY row_key").value();
    auto keys = statement.fetch_all([](storage::Row const& row) { return std::string(row.text(0)); }).value();
    std::erase(keys, std::string(records::system_ffmpeg_row_key));
    return keys;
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
        // The catalogue's own command answers once the start-up synchronisation has ended.
        app->run_async("return await window.__OMBRIX_IPC__.invoke('list_ffmpeg_versions', {});");
        app->stop();
    }
    EXPECT_TRUE(name_server.asked()) << "the program never asked the name server";

    std::vector<std::string> builtin;
    for (auto const& entry : services::build_ffmpeg_sources())
        builtin.push_back(records::ffmpeg_source_row_key(entry));
    std::ranges::sort(builtin);
    EXPECT_EQ(catalogue_keys(home / "data" / "ombrix" / "ombrix.db"), builtin);
}

// A catalogue server that takes every connection and never answers; it notes when the
// program gives up on one, which is where the start-up catalogue synchronisation ends.
class SilentCatalogueServer {
public:
    SilentCatalogueServer()
        : m_listener(std::move(platform::listen_loopback(0, 16).value()))
        , m_port(platform::local_port(m_listener.get()).value())
        , m_thread([this] { serve(); })
    {
    }
    ~SilentCatalogueServer()
    {
        m_stop = true;
        m_thread.join();
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/api/app/ffmpeg/versions", m_port); }
    int accepted() const { return m_accepted; }
    // Wall-clock milliseconds of the first connection the program closed, 0 while none.
    std::int64_t first_close_ms() const { return m_first_close_ms; }

private:
    void serve()
    {
        std::vector<platform::Fd> open;
        while (!m_stop) {
            std::vector<pollfd> polled { { m_listener.get(), POLLIN, 0 } };
            for (auto const& connection : open)
                polled.push_back({ connection.get(), POLLIN, 0 });
            if (::poll(polled.data(), polled.size(), 50) <= 0)
                continue;
            for (std::size_t i = polled.size() - 1; i >= 1; --i) {
                char buffer[4096];
                if (polled[i].revents == 0 || ::recv(polled[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
                    continue;
                if (m_first_close_ms == 0)
                    m_first_close_ms = wall_ms();
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(i - 1));
            }
            if (polled[0].revents != 0) {
                if (int const fd = ::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
                    open.emplace_back(fd);
                    ++m_accepted;
                }
            }
        }
    }
    static std::int64_t wall_ms()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    }

    platform::Fd m_listener;
    std::uint16_t m_port;
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_accepted { 0 };
    std::atomic<std::int64_t> m_first_close_ms { 0 };
    std::thread m_thread;
};

TEST(Startup, ThePagesFirstCommandAnswersWhileTheCatalogueSyncIsPending)
{
    SilentCatalogueServer server;
    // Asked at document start, before the page's own scripts: the catalogue's list first,
    // then a command that needs storage only.
    std::string const probe = R"JS((() => {
        const probe = window.__probe = { order: [] };
        const ipc = window.__OMBRIX_IPC__;
        const start = performance.now();
        const note = (name) => () => {
            probe.order.push(name);
            probe[name] = { ms: performance.now() - start, epoch: Date.now() };
        };
        // Once the channel's other half, set up at document start too, listens.
        setTimeout(() => {
            probe.sent = Date.now();
            try {
                ipc.invoke("list_ffmpeg_versions", {}).then(note("list_ffmpeg_versions"), note("list_ffmpeg_versions"));
                ipc.invoke("get_device_id", {}).then(note("get_device_id"), note("get_device_id"));
            } catch (error) {
                probe.error = String(error);
            }
        }, 0);
    })();)JS";
    auto app = e2e::AppSession::start({ .env = { { "OMBRIX_FFMPEG_SOURCES_URL", server.url() }, { "OMBRIX_E2E_PAGE_SCRIPT", probe } },
        .start_timeout = tests::patience, .script_timeout = tests::patience + std::chrono::seconds(10) });
    auto const seen = app->run_async(R"JS(
        const until = Date.now() + arguments[0];
        while (Date.now() < until && (window.__probe?.order.length ?? 0) < 2)
            await new Promise((r) => setTimeout(r, 25));
        return window.__probe;
    )JS", nlohmann::json::array({ std::chrono::milliseconds(tests::patience).count() }));
    app->stop();
    ASSERT_TRUE(seen.is_object()) << "the probe never ran: " << seen.dump();
    ASSERT_GE(server.accepted(), 1);
    ASSERT_NE(server.first_close_ms(), 0) << "the synchronisation never gave up on the silent server";
    // Its budget runs from the program's start: a window that a loaded machine starts later
    // than that asks when nothing is pending any more, and shows nothing either way.
    if (auto const sent = seen.value("sent", std::int64_t(0)); sent >= server.first_close_ms())
        GTEST_SKIP() << "the page asked " << sent - server.first_close_ms()
                     << " ms after the synchronisation had given up: nothing was pending";
    ASSERT_EQ(seen["order"], (nlohmann::json { "get_device_id", "list_ffmpeg_versions" })) << seen.dump();
    // Answered before the synchronisation ended: the page works while the server is silent.
    EXPECT_LT(seen["get_device_id"]["epoch"].get<std::int64_t>(), server.first_close_ms());
    auto const first = seen["get_device_id"]["ms"].get<double>();
    auto const catalogue = seen["list_ffmpeg_versions"]["ms"].get<double>();
    RecordProperty("first_command_ms", fmt::format("{:.0f}", first));
    RecordProperty("catalogue_command_ms", fmt::format("{:.0f}", catalogue));
    std::printf("first command (get_device_id) answered %.0f ms after the page's script started; the catalogue's list %.0f ms\n",
        first, catalogue);
}

}
