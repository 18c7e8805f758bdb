/*
 * Runs app_setup with hand-written steps to check their order and failures, then checks
 * CommandGate, which holds page commands until startup has got far enough. In the setup tests,
 * steps add notes to a mutex-guarded list, and the test thread waits for a given count before
 * comparing the whole list. Where a step must be caught halfway, a promise kept by the test blocks
 * it, so the state before and after can be checked apart. The log file in the fixture's folder
 * shows whether setup was recorded as complete. The gate tests run on one thread: they send
 * commands, open the gate and compare what ran.
 */
#include "framework/app/app_handle_impl.hpp"
#include "framework/log/log.hpp"
#include "framework/runtime/shutdown.hpp"
#include "src/app_setup.hpp"
#include "src/command_table.hpp"
#include "tests/support/files.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace ombrix;
using namespace std::chrono_literals;

namespace {

// The UI thread of these tests: what is posted runs on a thread of its own, in order.
struct UiThread final : framework::AppHandle::Impl {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;
    void emit(std::string_view event, nlohmann::json payload) override { note(std::string(event) + " " + payload.dump()); }
    // The join makes post return only after fn has finished, so two posts from one thread cannot
    // overlap or swap. A caller must not hold the mutex: a posted step that calls note would wait
    // for it forever, and the join with it.
    void post(std::function<void()> fn) override
    {
        std::thread([fn = std::move(fn)] { fn(); }).join();
    }
    void window_op(std::string_view, framework::WindowOp) override { }
    void note(std::string what)
    {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(what));
        changed.notify_all();
    }
    // What was noted once `count` things have been, or after a generous bound.
    std::vector<std::string> wait_for(std::size_t count)
    {
        // A count already reached returns at once, because the predicate is tested before
        // sleeping. On a timeout the shorter list is returned, so the caller's matcher shows what
        // did arrive; extra notes are returned too. The copy is taken under the lock.
        std::unique_lock lock(mutex);
        changed.wait_for(lock, tests::patience, [&] { return seen.size() >= count; });
        return seen;
    }
};

// The log is process-wide, so each test points it at its own folder and TearDown installs another
// one. TearDown runs before the members are destroyed, so the log has been replaced by the time
// the folder goes.
class AppSetup : public testing::Test {
protected:
    void SetUp() override { install_log(m_dir); }
    // The folder is a parameter because the death test's child process logs to a folder other than
    // its own m_dir.
    static void install_log(fs::path const& dir)
    {
        auto settings = log::app_settings(dir);
        settings.to_stdout = false;
        log::install(log::Logger::create(std::move(settings)).value());
    }
    void TearDown() override
    {
        log::install(log::Logger::create(log::LogSettings {}).value());
    }
    std::string log_text() const { return tests::read_bytes(m_dir / "OmbriX.log"); }

    tests::TempDir m_temp { "ombrix-setup" };
    // Members are initialised in the order they are declared: m_dir must stay below m_temp and
    // m_app below m_ui, since each reads the one before it.
    fs::path const m_dir = m_temp.path();
    std::shared_ptr<UiThread> m_ui = std::make_shared<UiThread>();
    framework::AppHandle m_app { m_ui };
};

}

TEST_F(AppSetup, TheHookReturnsWhileStorageComesUpAndReadyFollowsItsEnd)
{
    // The steps hold references to these locals and run on another thread, so the test must not
    // return before the last note has arrived. An early return, as from a failing ASSERT, would
    // leave them dangling; the checks here are EXPECTs.
    std::promise<void> release;
    auto released = release.get_future().share();
    auto result = app_setup(m_app, SetupSteps {
        .start_listener = [&](framework::AppHandle) -> Result<void> {
            m_ui->note("listener");
            return {};
        },
        .init_storage = [&](framework::AppHandle) -> asio::awaitable<std::expected<void, SetupFailure>> {
            m_ui->note("storage");
            // Held until the hook has returned, so the hook cannot be waiting for it.
            released.wait();
            log::info("ombrix_lib", "storage ready");
            co_return std::expected<void, SetupFailure> {};
        },
        .ready = [&] { m_ui->note("ready"); },
        .catalogue_ready = [&] { m_ui->note("catalogue ready"); },
        .fail = [&](SetupFailure const& failure, int) { m_ui->note("failed " + failure.message); },
    });
    EXPECT_TRUE(result);
    release.set_value();
    // No sync_catalogue is given, so "catalogue ready" follows "ready" with nothing between them.
    // Once this returns, no step is left to run.
    EXPECT_THAT(m_ui->wait_for(4), testing::ElementsAre("listener", "storage", "ready", "catalogue ready"));
    // MatchesRegex must match the whole text, so the log holds exactly these two lines. It is read
    // as soon as the fourth note is in, which requires the completion line to be written before
    // catalogue_ready runs.
    EXPECT_THAT(log_text(), testing::MatchesRegex(R"(\[[-0-9]+\]\[[:0-9]+\]\[INFO\]\[ombrix_lib\] storage ready
\[[-0-9]+\]\[[:0-9]+\]\[INFO\]\[ombrix_lib\] app setup complete
)"));
}

TEST_F(AppSetup, TheGateOpensBeforeTheCatalogueSyncAndTheCatalogueAfterIt)
{
    std::promise<void> release;
    auto released = release.get_future().share();
    auto result = app_setup(m_app, SetupSteps {
        .start_listener = {},
        .init_storage = [&](framework::AppHandle) -> asio::awaitable<std::expected<void, SetupFailure>> {
            m_ui->note("storage");
            co_return std::expected<void, SetupFailure> {};
        },
        .ready = [&] { m_ui->note("ready"); },
        .sync_catalogue = [&]() -> asio::awaitable<void> {
            m_ui->note("sync");
            // A server that does not answer: the sync is still pending.
            released.wait();
            co_return;
        },
        .catalogue_ready = [&] { m_ui->note("catalogue ready"); },
        .fail = [&](SetupFailure const& failure, int) { m_ui->note("failed " + failure.message); },
    });
    EXPECT_TRUE(result);
    // The third note comes from inside the sync, which is now blocked. "ready" before it shows
    // that the gate does not wait for the sync, and the missing completion line shows that setup
    // as a whole does.
    EXPECT_THAT(m_ui->wait_for(3), testing::ElementsAre("storage", "ready", "sync"));
    EXPECT_THAT(log_text(), testing::Not(testing::HasSubstr("setup complete")));
    release.set_value();
    EXPECT_THAT(m_ui->wait_for(4), testing::ElementsAre("storage", "ready", "sync", "catalogue ready"));
    EXPECT_THAT(log_text(), testing::HasSubstr("[INFO][ombrix_lib] app setup complete"));
}

TEST_F(AppSetup, AStorageFailureAfterTheWindowIsShownOnTheUiThreadWithItsFolder)
{
    int status = 0;
    std::optional<fs::path> folder;
    auto result = app_setup(m_app, SetupSteps {
        .start_listener = {},
        .init_storage = [&](framework::AppHandle) -> asio::awaitable<std::expected<void, SetupFailure>> {
            co_return std::unexpected(SetupFailure { "failed to init db: sqlite3_step: database is locked", m_dir });
        },
        .ready = [&] { m_ui->note("ready"); },
        .fail = [&](SetupFailure const& failure, int code) {
            status = code;
            folder = failure.folder;
            m_ui->note("failed " + failure.message);
        },
    });
    // The hook still reports success: a storage failure reaches the user through the fail step,
    // not through this result.
    EXPECT_TRUE(result);
    // The first "failed " is the note's own prefix, the rest is the message unchanged. The step
    // sets status and folder before it notes, and both sides take the same mutex, so the values
    // read below are the ones it wrote.
    EXPECT_THAT(m_ui->wait_for(1), testing::ElementsAre("failed failed to init db: sqlite3_step: database is locked"));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(folder, m_dir);
    // Gives a wrongly posted "ready" time to show up. The wait after it returns at once, as one
    // note is already there, but it returns the full list, so a second note would fail the size
    // check.
    std::this_thread::sleep_for(100ms);
    EXPECT_THAT(m_ui->wait_for(1), testing::SizeIs(1)) << "ready after a failure";
    EXPECT_THAT(log_text(), testing::Not(testing::HasSubstr("setup complete")));
}

TEST_F(AppSetup, AListenerThatCannotStartEndsTheProcess)
{
    // In this style the child process starts the test binary again and runs this test from its
    // beginning, SetUp included, instead of continuing from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test anew, with a folder of its own; it logs to the parent's instead.
    char const* inherited = std::getenv("OMBRIX_TEST_PARENT_LOG");
    fs::path const log_dir = inherited ? fs::path(inherited) : m_dir;
    // Set before the child starts, so the child inherits it. The parent finds no value and uses
    // m_dir; the child finds the parent's m_dir and logs there, where log_text can read it
    // afterwards.
    tests::ScopedEnv parent_folder("OMBRIX_TEST_PARENT_LOG", log_dir.string());
    // The statement runs only in the child. It leaves by exiting, so no destructor removes its
    // temporary folder; the shutdown step does that instead.
    EXPECT_EXIT(
        {
            framework::add_shutdown_step([this] { fs::remove_all(m_dir); });
            install_log(log_dir);
            log::info("ombrix_lib", "child started");
            // No display: the failure's window cannot open, standard error and the log say it.
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            app_setup({}, SetupSteps {
                .start_listener = [](framework::AppHandle) -> Result<void> {
                    return make_error(Code::unavailable, "Resource temporarily unavailable");
                },
                .init_storage = {},
                .ready = {},
                .fail = {},
            });
        },
        testing::ExitedWithCode(101), "failed to spawn thread: Resource temporarily unavailable");
    auto const text = log_text();
    EXPECT_THAT(text, testing::HasSubstr("child started"));
    EXPECT_THAT(text, testing::HasSubstr("[ERROR][ombrix_lib] failed to spawn thread: Resource temporarily unavailable"));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("setup complete")));
}

TEST(CommandGate, HoldsThePagesCommandsUntilOpenThenPassesThemOnInOrder)
{
    std::vector<std::string> ran;
    // The handler returns false for a name it does not know. The gate has to deal with that
    // differently once it has already told the caller that it took the command.
    CommandGate gate([&](framework::Invoke& call) {
        if (call.name == "unknown")
            return false;
        ran.push_back(call.name);
        call.reply.resolve(nullptr);
        return true;
    });
    std::vector<std::string> answers;
    auto send = [&](std::string name) {
        // The Invoke is a local of this lambda, so the gate must take over a held command, reply
        // included, before handle returns.
        framework::Invoke call { .name = name, .reply = framework::Reply([&answers, name](bool ok, std::string payload) {
            answers.push_back(name + (ok ? " ok " : " refused ") + payload);
        }) };
        return gate.handle(call);
    };
    EXPECT_TRUE(send("list_ffmpeg_versions"));
    // True means taken, not known: while closed, the gate accepts a name before the handler has
    // seen it. It then owes an answer, which is why opening it yields "Command unknown not found"
    // between the two successes.
    EXPECT_TRUE(send("unknown"));
    EXPECT_TRUE(send("get_task_history"));
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(answers.empty());
    gate.open();
    EXPECT_THAT(ran, testing::ElementsAre("list_ffmpeg_versions", "get_task_history"));
    EXPECT_THAT(answers, testing::ElementsAre("list_ffmpeg_versions ok null", "unknown refused Command unknown not found", "get_task_history ok null"));
    // Open: straight through, and an unknown name is the framework's to answer.
    EXPECT_TRUE(send("delete_task_history"));
    EXPECT_FALSE(send("unknown"));
    EXPECT_EQ(ran.back(), "delete_task_history");
}

TEST(CommandGate, TheCataloguesCommandsWaitForItsSyncTheOthersOnlyForStorage)
{
    std::vector<std::string> ran;
    CommandGate gate(
        [&](framework::Invoke& call) {
            ran.push_back(call.name);
            call.reply.resolve(nullptr);
            return true;
        },
        needs_catalogue);
    auto send = [&](std::string name) {
        framework::Invoke call { .name = name, .reply = framework::Reply([](bool, std::string) { }) };
        return gate.handle(call);
    };
    send("list_ffmpeg_versions");
    send("get_device_id");
    EXPECT_TRUE(ran.empty());
    gate.open();
    EXPECT_THAT(ran, testing::ElementsAre("get_device_id"));
    // Sent after open but still held, while list_favorite_commands passes straight through. When
    // open_catalogue runs, the held ones go in order of arrival: list_ffmpeg_versions from before
    // open, then this one.
    send("get_current_ffmpeg_version");
    send("list_favorite_commands");
    EXPECT_THAT(ran, testing::ElementsAre("get_device_id", "list_favorite_commands"));
    gate.open_catalogue();
    EXPECT_THAT(ran, testing::ElementsAre("get_device_id", "list_favorite_commands", "list_ffmpeg_versions", "get_current_ffmpeg_version"));
    send("download_ffmpeg_version");
    EXPECT_EQ(ran.back(), "download_ffmpeg_version");
}
