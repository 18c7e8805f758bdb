/*
 * Checks how URLs and files are handed to other programs: opening a URL, launching a detached
 * helper and revealing files in a folder. `RecordingOpener` reports the `xdg-open` calls that were
 * made, so the tests compare command lines. Revealing has two routes, and the session bus address
 * in the environment decides between them: a dead address leads to `xdg-open`, while a private bus
 * with `FakeFileManager` on it receives the request over D-Bus.
 */
#include "config/acl/grant.hpp"
#include "framework/plugins/launch.hpp"
#include "framework/plugins/opener.hpp"
#include "framework/runtime/runtime.hpp"
#include "tests/support/recording_opener.hpp"
#include "tests/support/temp_dir.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

namespace ombrix {
namespace {

using testing::ElementsAre;
using tests::RecordingOpener;

framework::UrlScope const& main_url_scope()
{
    // Built once and kept for the whole run, since callers receive a reference.
    static framework::UrlScope const scope(config::main_global_scopes().at("opener"));
    return scope;
}

TEST(Opener, OpensAdmittedUrlsWithXdgOpenAsOneArgument)
{
    RecordingOpener opener;
    // Shell metacharacters arrive untouched: no shell is in between.
    std::string const url = "https://example.test/a b?x=1&y=$(touch /tmp/ombrix-pwned);'\"";
    ASSERT_TRUE(framework::open_url(url, main_url_scope()));
    // One pair of brackets around the whole URL, space included, shows that it was passed as a
    // single argument.
    EXPECT_THAT(opener.calls(), ElementsAre("xdg-open [" + url + "]"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/ombrix-pwned"));

    auto refused = framework::open_url("file:///etc/passwd", main_url_scope());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Not allowed to open url file:///etc/passwd");
    ASSERT_TRUE(framework::open_url("mailto:a@example.test", main_url_scope()));
    // The list still holds two entries, so the refused file URL launched nothing.
    EXPECT_THAT(opener.calls(2), ElementsAre("xdg-open [" + url + "]", "xdg-open [mailto:a@example.test]"));
}

TEST(Opener, AMissingProgramIsAnError)
{
    RecordingOpener opener;
    auto result = framework::launch_detached("ombrix-no-such-program", {});
    ASSERT_FALSE(result);
    // The failure to start comes back to the caller and names the program, although the helper
    // would have run detached.
    EXPECT_THAT(result.error().message, testing::HasSubstr("ombrix-no-such-program"));
}

TEST(Opener, RunningHelpersHoldNoBlockingPoolThread)
{
    // More waiting helpers than the blocking pool has threads; each blocks on a FIFO until
    // the test opens it.
    tests::TempDir const temp { "ombrix-helpers" };
    // Opening a FIFO for reading blocks until something opens it for writing, which keeps the
    // helpers alive without a timer.
    auto const fifo = temp / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // With `sh -c`, the argument after the script becomes `$0`, so the path needs no quoting
    // inside the script text.
    for (int i = 0; i < 80; ++i)
        ASSERT_TRUE(framework::launch_detached("/bin/sh", { "-c", "cat < \"$0\" > /dev/null", fifo.string() }));

    std::promise<void> ran;
    // If each helper's wait occupied a pool thread, this task would stay queued and the ten-second
    // wait below would run out.
    asio::post(framework::Runtime::global().blocking(), [&ran] { ran.set_value(); });
    // The outcome is stored and checked only at the end, so the helpers are released even when the
    // test is going to fail.
    auto const free = ran.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;

    // Opening the FIFO for writing and closing it again ends every helper.
    int const writer = ::open(fifo.c_str(), O_WRONLY);
    ::close(writer);
    EXPECT_TRUE(free);
}

// Supplies a small media folder and restores the session bus address afterwards. The variable
// belongs to the whole process, so a later test would otherwise talk to the bus this one chose.
class RevealTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_old_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
        std::filesystem::create_directories(opener.root() / "media/sub");
        std::ofstream(opener.root() / "media/clip.mp4") << "x";
        std::ofstream(opener.root() / "media/other.mp4") << "x";
    }
    void TearDown() override { setenv("DBUS_SESSION_BUS_ADDRESS", m_old_bus.c_str(), 1); }

    RecordingOpener opener;
    std::string m_old_bus;
};

TEST_F(RevealTest, WithoutAFileManagerOpensEachFolderOnce)
{
    // No socket exists at this path, so the D-Bus request cannot succeed and the fallback has to
    // run.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (opener.root() / "no-bus").string()).c_str(), 1);
    auto media = opener.root() / "media";
    std::ofstream(media / "sub/deep.mp4") << "x";
    // A folder item is shown in its parent, like a file.
    ASSERT_TRUE(framework::reveal_items(
        { (media / "clip.mp4").string(), (media / "sub").string(), (media / "other.mp4").string(), (media / "sub/deep.mp4").string() }));
    // The two programs run side by side, so their lines may come in either order.
    EXPECT_THAT(opener.calls(2), testing::UnorderedElementsAre("xdg-open [" + media.string() + "]", "xdg-open [" + (media / "sub").string() + "]"));
}

TEST_F(RevealTest, RefusesRelativeAndMissingPaths)
{
    struct Row {
        int line;
        std::vector<std::string> paths;
        std::string message;
    };
    // An empty list is an error rather than a success that does nothing.
    std::vector<Row> const rows {
        { __LINE__, {}, "no path to reveal" },
        { __LINE__, { "media/clip.mp4" }, "path must be absolute: media/clip.mp4" },
        { __LINE__, { (opener.root() / "media/none.mp4").string() }, "path does not exist: " + (opener.root() / "media/none.mp4").string() },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto result = framework::reveal_items(row.paths);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, row.message);
    }
}

// A bus of our own with a stand-in file manager that records what it was asked to show.
class FakeFileManager {
public:
    FakeFileManager()
    {
        // The daemon goes to the background and prints its address and then its process id; the
        // two reads below depend on that order.
        std::string command = "dbus-daemon --session --fork --print-address=1 --print-pid=1 --address=unix:tmpdir=/tmp";
        FILE* out = popen(command.c_str(), "r");
        char line[512] = {};
        // Cuts the line at its newline, which would otherwise become part of the address.
        if (out && fgets(line, sizeof line, out))
            m_address = std::string(line, strcspn(line, "\n"));
        if (out && fgets(line, sizeof line, out))
            m_daemon = std::atoi(line);
        if (out)
            pclose(out);
        // Without a daemon there is no loop and no thread; `ok()` stays false and the destructor
        // has nothing to stop.
        if (m_address.empty())
            return;
        // A context of its own lets the service thread answer calls while the test thread is
        // blocked inside `reveal_items`.
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, false);
        std::promise<bool> ready;
        auto started = ready.get_future();
        m_thread = std::thread([this, &ready] { serve(ready); });
        // Waits until the service has claimed its name or failed to, so a test cannot send its
        // request too early.
        m_ok = started.get();
    }
    ~FakeFileManager()
    {
        if (m_loop) {
            // The order matters: the thread uses the loop and the context until it returns, so
            // they are released only after the join.
            g_main_loop_quit(m_loop);
            m_thread.join();
            g_main_loop_unref(m_loop);
            g_main_context_unref(m_context);
        }
        // The daemon forked itself away from the `popen` child, so closing the pipe did not end it
        // and its id is needed here.
        if (m_daemon > 0)
            kill(m_daemon, SIGTERM);
    }

    bool ok() const { return m_ok; }
    std::string address() const { return m_address; }
    std::vector<std::string> shown()
    {
        // The list is filled on the service thread and read on the test's thread.
        std::lock_guard lock(m_mutex);
        return m_shown;
    }

private:
    void serve(std::promise<bool>& ready)
    {
        // GDBus delivers method calls to the context that was the thread's default at
        // registration, so this has to come before the object is registered.
        g_main_context_push_thread_default(m_context);
        // A private connection to the given address; the message-bus flag makes it introduce
        // itself to the daemon, without which it could not own a name.
        auto* bus = g_dbus_connection_new_for_address_sync(m_address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION), nullptr,
            nullptr, nullptr);
        auto* info = g_dbus_node_info_new_for_xml("<node><interface name='org.freedesktop.FileManager1'>"
                                                  "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
                                                  "</interface></node>",
            nullptr);
        // A lambda without captures converts to the C callback type, so the object comes in
        // through the user data pointer instead.
        static GDBusInterfaceVTable const vtable { [](GDBusConnection*, char const*, char const*, char const*, char const*, GVariant* parameters,
                                                       GDBusMethodInvocation* invocation, gpointer self) {
            auto* manager = static_cast<FakeFileManager*>(self);
            GVariantIter* uris = nullptr;
            char const* startup = nullptr;
            // `as` hands over an iterator that must be freed, while `&s` only borrows the string
            // from `parameters`.
            g_variant_get(parameters, "(as&s)", &uris, &startup);
            char const* uri = nullptr;
            std::lock_guard lock(manager->m_mutex);
            while (g_variant_iter_loop(uris, "&s", &uri))
                manager->m_shown.push_back(uri);
            // Added after the URIs as a marked entry, so the test can also compare the second
            // argument.
            manager->m_shown.push_back(std::string("startup=") + startup);
            g_variant_iter_free(uris);
            // The call takes no output values, but it still has to be answered or the caller would
            // wait for its timeout.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
            nullptr, nullptr, {} };
        // The object is registered before the name is requested, so a caller that finds the name
        // also finds the method.
        bool ok = bus && info
            && g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this, nullptr, nullptr) > 0;
        if (ok) {
            auto* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            ok = reply != nullptr;
            if (reply)
                g_variant_unref(reply);
        }
        // Sent on failure too, because the constructor is blocked on it. The loop then runs in
        // either case until the destructor quits it.
        ready.set_value(ok);
        g_main_loop_run(m_loop);
        if (info)
            g_dbus_node_info_unref(info);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        // Undoes the push at the top, on the same thread, as GLib requires.
        g_main_context_pop_thread_default(m_context);
    }

    std::string m_address;
    pid_t m_daemon = 0;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::thread m_thread;
    bool m_ok = false;
    std::mutex m_mutex;
    std::vector<std::string> m_shown;
};

TEST_F(RevealTest, AsksTheFileManagerOverDBus)
{
    FakeFileManager manager;
    if (!manager.ok())
        GTEST_SKIP() << "dbus-daemon is not available";
    setenv("DBUS_SESSION_BUS_ADDRESS", manager.address().c_str(), 1);
    auto clip = opener.root() / "media/clip.mp4";
    // The name holds a space, `#` and `%`, which have to appear in the URI as `%20`, `%23` and
    // `%25`. A bare `#` would begin a fragment and cut the path short.
    auto odd = opener.root() / "media/a #b%.mp4";
    std::ofstream(odd) << "x";
    ASSERT_TRUE(framework::reveal_items({ clip.string(), odd.string() }));
    // Both files arrive in a single request, in the order given: the startup marker appears once,
    // after the two URIs.
    EXPECT_THAT(manager.shown(),
        ElementsAre("file://" + clip.string(), "file://" + (opener.root() / "media").string() + "/a%20%23b%25.mp4", "startup="));
    EXPECT_TRUE(opener.calls(0).empty()) << "no fallback when the file manager answers";
}

}
}
