#include "framework/log/log.hpp"
#include "framework/runtime/shutdown.hpp"
#include "src/app_setup.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <atomic>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;
using namespace ombrix;

namespace {

class AppSetup : public testing::Test {
protected:
    void SetUp() override { install_log(m_dir); }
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
    fs::path const m_dir = m_temp.path();
};

}

TEST_F(AppSetup, ListenerFirstThenStorageToTheEndThenTheRecord)
{
    std::vector<std::string> order;
    std::atomic<bool> storage_done { false };
    auto result = app_setup({}, SetupSteps {
        .start_listener = [&](framework::AppHandle) -> Result<void> {
            order.push_back("listener");
            return {};
        },
        .init_storage = [&]() -> asio::awaitable<void> {
            order.push_back("storage");
            // Storage work suspends; the hook still waits for its end.
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
            co_await timer.async_wait(asio::use_awaitable);
            log::info("ombrix_lib", "storage ready");
            storage_done = true;
        },
    });
    EXPECT_TRUE(result);
    EXPECT_TRUE(storage_done);
    EXPECT_THAT(order, testing::ElementsAre("listener", "storage"));
    auto const text = log_text();
    EXPECT_THAT(text, testing::MatchesRegex(R"(\[[-0-9]+\]\[[:0-9]+\]\[INFO\]\[ombrix_lib\] storage ready
\[[-0-9]+\]\[[:0-9]+\]\[INFO\]\[ombrix_lib\] app setup complete
)"));
}

TEST_F(AppSetup, AListenerThatCannotStartEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test anew, with a folder of its own; it logs to the parent's instead.
    char const* inherited = std::getenv("OMBRIX_TEST_PARENT_LOG");
    fs::path const log_dir = inherited ? fs::path(inherited) : m_dir;
    tests::ScopedEnv parent_folder("OMBRIX_TEST_PARENT_LOG", log_dir.string());
    EXPECT_EXIT(
        {
            framework::add_shutdown_step([this] { fs::remove_all(m_dir); });
            install_log(log_dir);
            log::info("ombrix_lib", "child started");
            app_setup({}, SetupSteps {
                .start_listener = [](framework::AppHandle) -> Result<void> {
                    return make_error(Code::unavailable, "Resource temporarily unavailable");
                },
                .init_storage = {},
            });
        },
        testing::ExitedWithCode(101), "failed to spawn thread: Resource temporarily unavailable");
    auto const text = log_text();
    EXPECT_THAT(text, testing::HasSubstr("child started"));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("setup complete")));
}
