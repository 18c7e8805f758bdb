#include "framework/app/app_handle_impl.hpp"
#include "platform/local_socket.hpp"
#include "platform/loopback.hpp"
#include "src/single_instance.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/ordinary_user.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unused_port.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace framework = ombrix::framework;
using namespace ombrix;
using nlohmann::json;

namespace {

struct Recorder final : framework::AppHandle::Impl {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> log;

    void emit(std::string_view event, nlohmann::json payload) override
    {
        add(std::string(event) + " " + payload.dump());
    }
    void post(std::function<void()>) override { }
    void window_op(std::string_view label, framework::WindowOp op) override
    {
        static constexpr char const* names[] = { "unminimize", "show", "set_focus" };
        add(std::string(names[static_cast<int>(op)]) + " " + std::string(label));
    }
    void add(std::string line)
    {
        std::lock_guard lock(mutex);
        log.push_back(std::move(line));
        changed.notify_all();
    }
    std::vector<std::string> wait_for(std::size_t count)
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return log.size() >= count; });
        return log;
    }
};

// What the tests' listeners take, as an instance takes the secret of its folder.
constexpr char test_secret[] = "5ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7";

// A payload text as a later start that read the secret sends it.
std::string signed_text(std::string_view text, std::string_view secret = test_secret)
{
    if (!text.starts_with('{'))
        return std::string(text);
    return fmt::format(R"({{"secret":"{}",{})", secret, text.substr(1));
}

// A listener on a port of its own, served by the real listener thread.
struct RunningInstance {
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::uint16_t port {};

    explicit RunningInstance(std::chrono::milliseconds read_deadline = std::chrono::seconds(5))
    {
        auto listener = platform::listen_loopback(0, 128);
        port = *platform::local_port(listener->get());
        EXPECT_TRUE(start_single_instance_listener(std::move(*listener), test_secret, read_deadline).has_value());
        deliver_single_instance_to(framework::AppHandle(recorder));
    }
    ~RunningInstance() { release_single_instance_listener(); }
};

void send_raw(std::uint16_t port, std::string_view bytes)
{
    auto connection = platform::connect_loopback(port);
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(platform::write_all(connection->get(), bytes).has_value());
}

TEST(SingleInstance, ForwardedCommandLineIsEmittedAndRaisesTheWindow)
{
    RunningInstance instance;
    std::vector<std::string> const args { "/opt/ombrix", "ombrix://auth/callback?code=a\"b", "视频.mp4" };
    ASSERT_TRUE(forward_to_running_instance(args, instance.port, test_secret).has_value());

    auto const cwd = std::filesystem::current_path().string();
    auto const log = instance.recorder->wait_for(4);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(json::parse(log[0].substr(log[0].find(' ') + 1)), (json { { "args", args }, { "cwd", cwd } }));
    EXPECT_THAT(log[0], testing::StartsWith("single-instance "));
    EXPECT_THAT(std::vector(log.begin() + 1, log.end()),
        testing::ElementsAre("unminimize main", "show main", "set_focus main"));
}

TEST(SingleInstance, MalformedPayloadsAreDroppedAndTheListenerGoesOn)
{
    RunningInstance instance;
    std::string const invalid[] = {
        "",
        R"({"args":["a"]})",
        R"({"args":["a"],"args":["b"],"cwd":""})",
        R"({"args":["a"],"cwd":""} {})",
        R"({"args":["a",1],"cwd":""})",
        "{\"args\":[\"\xFF\"],\"cwd\":\"\"}",
        // Well formed, but past the 1 MiB cap.
        R"({"args":[")" + std::string(1 << 20, 'a') + R"("],"cwd":""})",
    };
    for (auto const& payload : invalid)
        send_raw(instance.port, signed_text(payload));
    send_raw(instance.port, signed_text(R"({"cwd":"/w","extra":{"n":1},"args":["x"]})"));

    auto const log = instance.recorder->wait_for(1);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], R"(single-instance {"args":["x"],"cwd":"/w"})");
}

TEST(SingleInstance, SilentPeersDoNotDelayAnotherStart)
{
    // Deadlines far beyond the test's waits: the payload must arrive while the silent peers
    // still hold their connections, not after they have run out.
    RunningInstance instance(std::chrono::hours(1));
    std::vector<platform::Fd> silent;
    for (int i = 0; i < 3; ++i)
        silent.push_back(std::move(*platform::connect_loopback(instance.port)));
    // A slow peer that has sent half of its text.
    auto slow = platform::connect_loopback(instance.port);
    ASSERT_TRUE(platform::write_all(slow->get(), signed_text(R"({"args":["slow"],)")).has_value());
    send_raw(instance.port, signed_text(R"({"args":["quick"],"cwd":""})"));
    auto log = instance.recorder->wait_for(1);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], R"(single-instance {"args":["quick"],"cwd":""})");

    ASSERT_TRUE(platform::write_all(slow->get(), R"("cwd":""})").has_value());
    slow->reset();
    log = instance.recorder->wait_for(8);
    ASSERT_EQ(log.size(), 8u);
    EXPECT_EQ(log[4], R"(single-instance {"args":["slow"],"cwd":""})");
}

// Connections to port whose sending end has sent all it will and had it acknowledged
// (FIN_WAIT2 in the kernel's table): their bytes wait in the listener's socket.
int finished_senders(std::uint16_t port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    int count = 0;
    char remote[8];
    std::snprintf(remote, sizeof remote, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        fields >> slot >> local >> peer >> state;
        count += peer.ends_with(remote) && state == "05" ? 1 : 0;
    }
    return count;
}

bool wait_for_finished_senders(std::uint16_t port, int count)
{
    for (int i = 0; i < 1000; ++i) {
        if (finished_senders(port) >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(SingleInstance, StartsMadeWhileThisOneIsStillStartingAreHeldForTheApplication)
{
    tests::also_as_ordinary_user();
    // The listener serves from the moment the port is bound; the application comes only
    // after both later starts have handed over their command lines and gone.
    auto listener = platform::listen_loopback(0, 128);
    ASSERT_TRUE(listener.has_value());
    auto const port = *platform::local_port(listener->get());
    ASSERT_TRUE(start_single_instance_listener(std::move(*listener), test_secret).has_value());
    std::vector<std::string> const first { "/opt/ombrix", "ombrix://auth/callback?code=early" };
    std::vector<std::string> const second { "/opt/ombrix", "--second" };
    EXPECT_TRUE(forward_to_running_instance(first, port, test_secret).has_value());
    EXPECT_TRUE(forward_to_running_instance(second, port, test_secret).has_value());

    auto recorder = std::make_shared<Recorder>();
    deliver_single_instance_to(framework::AppHandle(recorder));
    send_raw(port, signed_text(R"({"args":["after"],"cwd":""})"));
    auto const log = recorder->wait_for(12);
    release_single_instance_listener();
    ASSERT_EQ(log.size(), 12u);
    auto const cwd = std::filesystem::current_path().string();
    EXPECT_EQ(log[0], "single-instance " + (json { { "args", first }, { "cwd", cwd } }).dump());
    EXPECT_EQ(log[3], "set_focus main");
    EXPECT_EQ(log[4], "single-instance " + (json { { "args", second }, { "cwd", cwd } }).dump());
    EXPECT_EQ(log[8], R"(single-instance {"args":["after"],"cwd":""})");
}

// More starts than are held before the application is there: the first ones (the sign-in
// callback among them) stay, and each later one is dropped with a log line.
TEST(SingleInstance, PastTheHeldBoundTheLaterStartsAreDroppedWithALogLine)
{
    tests::LogCapture log;
    auto listener = platform::listen_loopback(0, 128);
    ASSERT_TRUE(listener.has_value());
    auto const port = *platform::local_port(listener->get());
    ASSERT_TRUE(start_single_instance_listener(std::move(*listener), test_secret).has_value());
    constexpr int starts = 20, held = 16;
    for (int i = 0; i < starts; ++i) {
        auto const arg = i == 0 ? std::string("ombrix://auth/callback?code=first") : fmt::format("--start-{}", i);
        EXPECT_TRUE(forward_to_running_instance({ "/opt/ombrix", arg }, port, test_secret).has_value());
    }
    auto const dropped = [&] {
        return std::ranges::count(log.lines(), std::string("WARN [SINGLE_INSTANCE] 16 command lines held already; a later one (2 arguments) is dropped"));
    };
    for (int i = 0; i < 1000 && dropped() < starts - held; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(dropped(), starts - held);

    auto recorder = std::make_shared<Recorder>();
    deliver_single_instance_to(framework::AppHandle(recorder));
    auto const lines = recorder->wait_for(4 * held);
    release_single_instance_listener();
    std::vector<std::string> args;
    for (auto const& line : lines)
        if (line.starts_with("single-instance "))
            args.push_back(json::parse(line.substr(16))["args"][1]);
    ASSERT_EQ(args.size(), std::size_t(held));
    EXPECT_EQ(args.front(), "ombrix://auth/callback?code=first");
    EXPECT_EQ(args.back(), fmt::format("--start-{}", held - 1));
}

TEST(SingleInstance, ACommandLineTooLongIsRefusedAndNoSecondInstanceOpens)
{
    RunningInstance instance;
    tests::TempDir runtime;
    std::vector<std::string> const args { "/opt/ombrix", std::string(single_instance_max_payload, 'a') };
    auto const claimed = claim_single_instance(args, instance.port, runtime.path());
    EXPECT_FALSE(claimed.listener.has_value());
    EXPECT_EQ(claimed.exit_status, 1);
    EXPECT_EQ(claimed.failure, fmt::format("Another instance is running, but argument forwarding failed: the command line is {} bytes "
                                           "long, more than the 1048576 bytes the running instance takes.",
                                   (json { { "args", args }, { "cwd", std::filesystem::current_path().string() },
                                        { "secret", read_instance_secret(runtime.path()) } })
                                       .dump()
                                       .size()));

    send_raw(instance.port, signed_text(R"({"args":["next"],"cwd":""})"));
    auto const log = instance.recorder->wait_for(1);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], R"(single-instance {"args":["next"],"cwd":""})");
}

TEST(SingleInstance, APayloadPastTheCapIsReadToItsEndAndDropped)
{
    RunningInstance instance;
    // Far more than the socket buffers hold: a listener that stopped reading at the cap
    // would cut this write off.
    auto connection = platform::connect_loopback(instance.port);
    ASSERT_TRUE(connection.has_value());
    std::string const huge = R"({"args":[")" + std::string(16 * single_instance_max_payload, 'a') + R"("],"cwd":""})";
    EXPECT_TRUE(platform::write_all(connection->get(), huge).has_value());
    ASSERT_EQ(::shutdown(connection->get(), SHUT_WR), 0);
    EXPECT_TRUE(platform::wait_until_peer_closes(connection->get(), std::chrono::seconds(10)));
    connection->reset();

    send_raw(instance.port, signed_text(R"({"args":["next"],"cwd":""})"));
    auto const log = instance.recorder->wait_for(1);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], R"(single-instance {"args":["next"],"cwd":""})");
}

// Holds the listener thread inside its first emit until let go.
struct GatedRecorder final : framework::AppHandle::Impl {
    Recorder inner;
    std::mutex mutex;
    std::condition_variable changed;
    bool held { false };
    bool open { false };

    void emit(std::string_view event, nlohmann::json payload) override
    {
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        lock.unlock();
        inner.emit(event, std::move(payload));
    }
    void post(std::function<void()> fn) override { inner.post(std::move(fn)); }
    void window_op(std::string_view label, framework::WindowOp op) override { inner.window_op(label, op); }
    bool wait_until_held()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return held; });
    }
    void let_go()
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST(SingleInstance, StartsFinishingInOnePollArriveInAcceptOrder)
{
    auto listener = platform::listen_loopback(0, 128);
    auto const port = *platform::local_port(listener->get());
    auto recorder = std::make_shared<GatedRecorder>();
    ASSERT_TRUE(start_single_instance_listener(std::move(*listener), test_secret).has_value());
    deliver_single_instance_to(framework::AppHandle(recorder));
    // first and second are accepted before the blocker, whose delivery then holds the
    // listener while both finish.
    auto first = platform::connect_loopback(port);
    auto second = platform::connect_loopback(port);
    send_raw(port, signed_text(R"({"args":["blocker"],"cwd":""})"));
    ASSERT_TRUE(recorder->wait_until_held());
    ASSERT_TRUE(platform::write_all(second->get(), signed_text(R"({"args":["second"],"cwd":""})")).has_value());
    ASSERT_TRUE(platform::write_all(first->get(), signed_text(R"({"args":["first"],"cwd":""})")).has_value());
    second->reset();
    first->reset();
    // The blocker's end waits too: the listener closes it after the delivery.
    bool const finished = wait_for_finished_senders(port, 3);
    recorder->let_go();
    auto const log = recorder->inner.wait_for(12);
    release_single_instance_listener();
    ASSERT_TRUE(finished);
    ASSERT_EQ(log.size(), 12u);
    EXPECT_EQ(log[0], R"(single-instance {"args":["blocker"],"cwd":""})");
    EXPECT_EQ(log[4], R"(single-instance {"args":["first"],"cwd":""})");
    EXPECT_EQ(log[8], R"(single-instance {"args":["second"],"cwd":""})");
}

// Descriptors of this process that are sockets.
int open_sockets()
{
    int count = 0;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        auto const target = std::filesystem::read_symlink(entry.path(), error);
        count += !error && target.native().starts_with("socket:") ? 1 : 0;
    }
    return count;
}

TEST(SingleInstance, ListenerAndConnectionsAreNotInheritedByChildren)
{
    int const before = open_sockets();
    RunningInstance instance(std::chrono::hours(1));
    auto peer = platform::connect_loopback(instance.port);
    ASSERT_TRUE(peer.has_value());
    // The listener, the peer and the listener's accepted end.
    for (int i = 0; i < 1000 && open_sockets() < before + 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(open_sockets(), before + 3);

    std::unique_ptr<FILE, int (*)(FILE*)> child(::popen("ls -l /proc/self/fd", "r"), ::pclose);
    ASSERT_TRUE(child);
    std::string listing;
    char buffer[512];
    while (auto const n = std::fread(buffer, 1, sizeof buffer, child.get()))
        listing.append(buffer, n);
    EXPECT_THAT(listing, testing::Not(testing::HasSubstr("socket:")));
}

// Waits until the listener has closed its end of the connection (read gives 0).
bool closed_by_listener(int fd)
{
    pollfd entry { fd, POLLIN, 0 };
    char byte;
    return ::poll(&entry, 1, 10000) == 1 && ::recv(fd, &byte, 1, 0) == 0;
}

TEST(SingleInstance, ReleasedPortCanBeClaimedAtOnce)
{
    auto instance = std::make_unique<RunningInstance>(std::chrono::milliseconds(50));
    auto const port = instance->port;
    // A peer the listener dropped when its deadline passed: the listener closed first, so
    // its side of the connection lingers on the port.
    auto dropped = platform::connect_loopback(port);
    ASSERT_TRUE(closed_by_listener(dropped->get()));
    dropped->reset();
    instance.reset();
    EXPECT_TRUE(platform::listen_loopback(port, 128).has_value());
}

// The remaining cases need a second user: run a child as "nobody" (root only).
bool can_switch_user() { return ::geteuid() == 0; }

template<typename F>
pid_t run_as_nobody(F body)
{
    pid_t const child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(99);
        ::_exit(body());
    }
    return child;
}

int wait_status(pid_t child)
{
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, ConnectionFromAnotherUserIsDropped)
{
    if (!can_switch_user())
        GTEST_SKIP() << "needs root to act as a second user";
    RunningInstance instance;
    auto const port = instance.port;
    // The stranger sends as a later start does and holds its socket until the listener has
    // closed its end: the listener sees the stranger's own socket, not a closed one.
    pid_t const stranger = run_as_nobody([port] {
        auto connection = platform::connect_loopback(port);
        if (!connection || !platform::write_all(connection->get(), signed_text(R"({"args":["stranger"],"cwd":""})")))
            return 1;
        // Fails when the listener has already reset the connection, which is its answer too.
        (void)::shutdown(connection->get(), SHUT_WR);
        return platform::wait_until_peer_closes(connection->get(), std::chrono::seconds(10)) ? 0 : 2;
    });
    ASSERT_EQ(wait_status(stranger), 0);
    send_raw(port, signed_text(R"({"args":["mine"],"cwd":""})"));
    auto const log = instance.recorder->wait_for(1);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], R"(single-instance {"args":["mine"],"cwd":""})");
}

TEST(SingleInstance, StartWhileAStrangerHoldsThePortLaunchesOnItsOwn)
{
    if (!can_switch_user())
        GTEST_SKIP() << "needs root to act as a second user";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    auto const port = tests::unused_port();
    pid_t const stranger = run_as_nobody([&] {
        auto listener = platform::listen_loopback(port, 8);
        char const ok = listener ? '1' : '0';
        (void)::write(ready[1], &ok, 1);
        ::pause();
        return 0;
    });
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');

    tests::TempDir runtime;
    testing::internal::CaptureStderr();
    auto claimed = claim_single_instance({ "/opt/ombrix" }, port, runtime.path());
    auto const err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(claimed.listener.has_value());
    EXPECT_NE(*platform::local_port(claimed.listener->get()), port);
    EXPECT_EQ(err, "Another instance may be running, but argument forwarding failed. Continue launching.\n");

    // Later starts of this user find this one through the runtime folder, not the port.
    auto recorder = std::make_shared<Recorder>();
    ASSERT_TRUE(start_single_instance_listener(std::move(claimed)).has_value());
    deliver_single_instance_to(framework::AppHandle(recorder));
    std::vector<std::string> const link { "/opt/ombrix", "ombrix://auth/callback?code=mine" };
    for (int start = 0; start < 2; ++start) {
        auto const later = claim_single_instance(link, port, runtime.path());
        EXPECT_FALSE(later.listener.has_value());
        EXPECT_FALSE(later.local_listener.has_value());
        EXPECT_EQ(later.exit_status, 0);
        EXPECT_EQ(later.failure, "");
    }
    auto const log = recorder->wait_for(8);
    release_single_instance_listener();
    ::kill(stranger, SIGKILL);
    wait_status(stranger);
    ASSERT_EQ(log.size(), 8u);
    auto const expected = "single-instance " + (json { { "args", link }, { "cwd", std::filesystem::current_path().string() } }).dump();
    EXPECT_EQ(log[0], expected);
    EXPECT_EQ(log[4], expected);
}

TEST(SingleInstance, WithoutAnyLoopbackListenerTheStartEndsWithTheReason)
{
    if (!can_switch_user())
        GTEST_SKIP() << "needs root for a network namespace";
    tests::TempDir runtime;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t const child = ::fork();
    if (child == 0) {
        // A namespace whose loopback has no address: no listener can be bound on 127.0.0.1,
        // as in a sandbox that refuses the socket.
        if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up && ip addr del 127.0.0.1/8 dev lo") != 0)
            ::_exit(99);
        auto const claimed = claim_single_instance({ "/opt/ombrix" }, single_instance_port, runtime.path());
        auto const text = fmt::format("{}|{}|{}", claimed.exit_status, claimed.listener.has_value(), claimed.failure);
        (void)!::write(report[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(report[0]);
    ASSERT_EQ(wait_status(child), 0);
    EXPECT_EQ(text, "1|false|No loopback listener can be made: bind: Cannot assign requested address.");
}

// The lock of this user's instance decides, whatever the port says: while it is held no
// second instance opens, even with the port free.
TEST(SingleInstance, AStartFindingTheLockHeldNeverBecomesASecondInstance)
{
    tests::also_as_ordinary_user();
    tests::TempDir runtime;
    auto const free_port = tests::unused_port();
    {
        // Held by an instance that has not bound its socket (or lost it).
        auto held = platform::try_lock_file(runtime / instance_lock_name);
        ASSERT_TRUE(held.has_value()) << held.error().message;
        auto const claimed = claim_single_instance({ "/opt/ombrix" }, free_port, runtime.path());
        EXPECT_FALSE(claimed.listener.has_value());
        EXPECT_EQ(claimed.exit_status, 1);
        EXPECT_THAT(claimed.failure, testing::StartsWith("Another instance is running, but argument forwarding failed: connect "));
    }
    // Let go: this start is the instance, with the lock, its socket and the port.
    auto claimed = claim_single_instance({ "/opt/ombrix" }, free_port, runtime.path());
    ASSERT_TRUE(claimed.listener.has_value());
    EXPECT_EQ(*platform::local_port(claimed.listener->get()), free_port);
    EXPECT_TRUE(claimed.local_listener.has_value());
    EXPECT_TRUE(claimed.lock.has_value());
    EXPECT_EQ(claimed.local_socket, runtime / instance_socket_name);
    // Released, it removes its socket and frees the lock for the next instance.
    ASSERT_TRUE(start_single_instance_listener(std::move(claimed)).has_value());
    release_single_instance_listener();
    EXPECT_FALSE(std::filesystem::exists(runtime / instance_socket_name));
    EXPECT_TRUE(platform::try_lock_file(runtime / instance_lock_name).has_value());
}

// An instance that is ending stops taking command lines at once but keeps its lock until its
// database is closed; a start in that time waits for the lock and becomes the next instance,
// rather than ending with nothing shown.
TEST(SingleInstance, AStartWhileTheInstanceEndsBecomesTheNextInstance)
{
    tests::also_as_ordinary_user();
    tests::TempDir runtime;
    auto const free_port = tests::unused_port();
    auto ending = claim_single_instance({ "/opt/ombrix" }, free_port, runtime.path());
    ASSERT_TRUE(ending.lock.has_value());
    ASSERT_TRUE(start_single_instance_listener(std::move(ending)).has_value());
    stop_taking_command_lines();
    EXPECT_FALSE(std::filesystem::exists(runtime / instance_socket_name));
    EXPECT_FALSE(platform::connect_loopback(free_port).has_value());
    EXPECT_FALSE(platform::try_lock_file(runtime / instance_lock_name).has_value());

    // The database closes (a connection still lent holds it up to two seconds), then the lock goes.
    std::thread closing([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        release_single_instance_listener();
    });
    auto next = claim_single_instance({ "/opt/ombrix" }, free_port, runtime.path());
    closing.join();
    EXPECT_EQ(next.exit_status, 0);
    EXPECT_EQ(next.failure, "");
    EXPECT_TRUE(next.lock.has_value());
    EXPECT_TRUE(next.local_listener.has_value());
    EXPECT_TRUE(next.listener.has_value());
}

// Without a runtime folder of the session, the lock goes where no other user can make the
// name first: a folder or a link another user left in the shared temporary folder under the
// name this user would take neither sends the lock elsewhere for some starts nor loses it.
TEST(SingleInstance, WithoutASessionRuntimeFolderNoOtherUserCanTakeTheLocksPlace)
{
    tests::also_as_ordinary_user();
    if (std::filesystem::exists(fmt::format("/run/user/{}", ::geteuid())))
        GTEST_SKIP() << "this user has a login runtime folder";
    tests::TempDir base;
    auto const tmp = base / "tmp";
    auto const elsewhere = base / "elsewhere";
    std::filesystem::create_directories(tmp);
    std::filesystem::create_directories(elsewhere);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);
    auto const taken = tmp / fmt::format("ombrix-runtime-{}", ::geteuid());

    struct Environment {
        std::optional<std::string> xdg, tmpdir, data;
        static std::optional<std::string> get(char const* name)
        {
            auto const* value = std::getenv(name);
            return value ? std::optional<std::string>(value) : std::nullopt;
        }
        static void put(char const* name, std::optional<std::string> const& value)
        {
            value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
        }
        Environment() : xdg(get("XDG_RUNTIME_DIR")), tmpdir(get("TMPDIR")), data(get("XDG_DATA_HOME")) { }
        ~Environment()
        {
            put("XDG_RUNTIME_DIR", xdg);
            put("TMPDIR", tmpdir);
            put("XDG_DATA_HOME", data);
        }
    } const restore;
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);

    std::filesystem::create_directory_symlink(elsewhere, taken);
    auto const check = [&](std::string const& what) {
        auto const folder = platform::private_runtime_dir();
        ASSERT_TRUE(folder.has_value()) << what << ": " << folder.error().message;
        EXPECT_EQ(*folder, base / "data" / "ombrix" / "run") << what;
        EXPECT_TRUE(platform::check_private_folder(*folder).has_value()) << what;
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << what;
    };
    check("a link to a folder of this user's");
    if (::geteuid() == 0) {
        std::filesystem::remove(taken);
        std::filesystem::create_directory(taken);
        ASSERT_EQ(::chmod(taken.c_str(), 0700), 0);
        ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
        check("a folder of another user's");
    }
}

// The port is open to every program of the machine, a task of ours among them: a command line
// is taken only with the secret the instance keeps in its folder, which a later start reads.
TEST(SingleInstance, ACommandLineIsTakenOnlyWithTheSecretOfTheInstancesFolder)
{
    tests::TempDir runtime;
    auto const port = tests::unused_port();
    auto first = claim_single_instance({ "/opt/ombrix" }, port, runtime.path());
    ASSERT_TRUE(first.listener.has_value());
    auto const secret_file = runtime / instance_secret_name;
    struct stat info {};
    ASSERT_EQ(::lstat(secret_file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    auto const secret = read_instance_secret(runtime.path());
    EXPECT_EQ(secret, first.secret);
    EXPECT_THAT(secret, testing::MatchesRegex("[0-9a-f]{64}"));
    auto recorder = std::make_shared<Recorder>();
    ASSERT_TRUE(start_single_instance_listener(std::move(first)).has_value());
    deliver_single_instance_to(framework::AppHandle(recorder));

    // Each from a process of its own that connects, writes, and waits for the listener to
    // close, as a later start does: over the port and over the socket.
    auto const send_from_another_process = [&](std::string const& text, bool local) {
        pid_t const child = ::fork();
        if (child == 0) {
            auto connection = local ? platform::connect_local(runtime / instance_socket_name) : platform::connect_loopback(port);
            if (!connection || !platform::write_all(connection->get(), text) || ::shutdown(connection->get(), SHUT_WR) != 0)
                ::_exit(1);
            ::_exit(platform::wait_until_peer_closes(connection->get(), std::chrono::seconds(10)) ? 0 : 2);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    };
    std::string const forged = R"({"args":["/opt/ombrix","ombrix://auth/callback?code=forged"],"cwd":""})";
    auto other = secret;
    other.back() = other.back() == '0' ? '1' : '0';
    std::string const refused[] = {
        forged,
        signed_text(forged, ""),
        signed_text(forged, other),
        signed_text(forged, secret.substr(1)),
        signed_text(forged, secret + "0"),
        signed_text(signed_text(forged, other), secret),
        R"({"secret":1,)" + forged.substr(1),
        R"([["/opt/ombrix","ombrix://auth/callback?code=forged"],""])",
    };
    for (auto const& text : refused)
        for (bool const local : { false, true })
            send_from_another_process(text, local);

    // A later start reads the secret and its command line arrives.
    std::vector<std::string> const link { "/opt/ombrix", "ombrix://auth/callback?code=mine" };
    pid_t const later = ::fork();
    if (later == 0) {
        auto const claimed = claim_single_instance(link, port, runtime.path());
        ::_exit(claimed.exit_status == 0 && !claimed.listener && claimed.failure.empty() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(later, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    send_from_another_process(signed_text(R"({"args":["over the port"],"cwd":""})", secret), false);
    auto const log = recorder->wait_for(8);
    release_single_instance_listener();
    // Gone with the instance: the next one makes its own.
    EXPECT_FALSE(std::filesystem::exists(secret_file));
    ASSERT_EQ(log.size(), 8u);
    EXPECT_EQ(log[0], "single-instance " + (json { { "args", link }, { "cwd", std::filesystem::current_path().string() } }).dump());
    EXPECT_EQ(log[4], R"(single-instance {"args":["over the port"],"cwd":""})");
}

// A start that finds the socket reads the instance's own secret: never none, never the one a
// crashed instance left behind, whose command line the instance would drop.
TEST(SingleInstance, AStartThatFindsTheSocketFindsTheSecret)
{
    auto const port = tests::unused_port();
    std::string const stale(64, 'a');
    int lost = 0;
    for (int round = 0; round < 40; ++round) {
        tests::TempDir runtime;
        std::ofstream(runtime / instance_secret_name) << stale;
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t const later = ::fork();
        if (later == 0) {
            ::close(ready[0]);
            (void)!::write(ready[1], "x", 1);
            for (auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(5); std::chrono::steady_clock::now() < until;)
                if (platform::connect_local(runtime / instance_socket_name)) {
                    auto const secret = read_instance_secret(runtime.path());
                    ::_exit(secret.empty() || secret == stale ? 1 : 0);
                }
            ::_exit(2);
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        auto claimed = claim_single_instance({ "/opt/ombrix" }, port, runtime.path());
        int status = 0;
        ::waitpid(later, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2);
        lost += WEXITSTATUS(status);
        EXPECT_EQ(read_instance_secret(runtime.path()), claimed.secret);
    }
    EXPECT_EQ(lost, 0);
}

// A runtime folder deep enough that its socket's path does not fit a socket address (a
// long home folder holds the data folder's): the socket is made and reached all the same.
TEST(SingleInstance, ASocketPathLongerThanAnAddressHoldsStillJoinsTheStarts)
{
    tests::also_as_ordinary_user();
    tests::TempDir base;
    auto runtime = base.path();
    while ((runtime / instance_socket_name).native().size() <= 200)
        runtime /= std::string(40, 'd');
    std::filesystem::create_directories(runtime);
    ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
    auto const free_port = tests::unused_port();

    testing::internal::CaptureStderr();
    auto first = claim_single_instance({ "/opt/ombrix" }, free_port, runtime);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(first.local_listener.has_value());
    ASSERT_TRUE(first.lock.has_value());
    auto recorder = std::make_shared<Recorder>();
    ASSERT_TRUE(start_single_instance_listener(std::move(first)).has_value());
    deliver_single_instance_to(framework::AppHandle(recorder));
    EXPECT_TRUE(std::filesystem::is_socket(runtime / instance_socket_name));

    std::vector<std::string> const link { "/opt/ombrix", "ombrix://auth/callback?code=deep" };
    auto const later = claim_single_instance(link, free_port, runtime);
    EXPECT_EQ(later.exit_status, 0);
    EXPECT_EQ(later.failure, "");
    EXPECT_FALSE(later.lock.has_value());
    auto const log = recorder->wait_for(4);
    release_single_instance_listener();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], "single-instance " + (json { { "args", link }, { "cwd", std::filesystem::current_path().string() } }).dump());
    EXPECT_FALSE(std::filesystem::exists(runtime / instance_socket_name));
}

// Only a folder of this user's that nobody else may enter holds the lock and the socket:
// every mode with a group or other bit is refused, as are a link and a file.
TEST(SingleInstance, ARuntimeFolderIsTakenOnlyWhenItIsThisUsersAlone)
{
    tests::also_as_ordinary_user();
    tests::TempDir dir;
    auto const folder = dir / "runtime";
    std::filesystem::create_directory(folder);
    for (unsigned mode = 0; mode <= 0777; ++mode) {
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        bool const accepted = platform::check_private_folder(folder).has_value();
        EXPECT_EQ(accepted, (mode & 077) == 0) << fmt::format("{:o}", mode);
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    std::filesystem::create_directory_symlink(folder, dir / "link");
    std::ofstream(dir / "file") << "x";
    for (auto const& refused : { dir / "link", dir / "file" }) {
        auto const checked = platform::check_private_folder(refused);
        ASSERT_FALSE(checked.has_value()) << refused;
        EXPECT_EQ(checked.error().code, Code::denied);
    }
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        EXPECT_EQ(platform::check_private_folder(folder).error().message, folder.string() + " belongs to another user");
        ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    }

    // Refused, it leaves the port alone to tell instances apart, and says so.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    auto const free_port = tests::unused_port();
    testing::internal::CaptureStderr();
    auto const claimed = claim_single_instance({ "/opt/ombrix" }, free_port, folder);
    auto const err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(claimed.listener.has_value());
    EXPECT_FALSE(claimed.lock.has_value());
    EXPECT_EQ(err, fmt::format("No runtime folder holds the instance lock ({} may be entered by other users): only the port "
                               "tells instances apart.\n",
                       folder.string()));
    EXPECT_FALSE(std::filesystem::exists(folder / instance_lock_name));
}

}
