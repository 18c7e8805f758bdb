#include "framework/log/log.hpp"
#include "framework/runtime/shutdown.hpp"
#include "src/app_setup.hpp"
#include "tests/support/files.hpp"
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
    void SetUp() override
    {
        auto settings = log::app_settings(m_dir);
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
    EXPECT_EXIT(
        {
            // The child made a folder of its own and ends without destructors.
            framework::add_shutdown_step([this] { fs::remove_all(m_dir); });
            app_setup({}, SetupSteps {
                .start_listener = [](framework::AppHandle) -> Result<void> {
                    return make_error(Code::unavailable, "Resource temporarily unavailable");
                },
                .init_storage = {},
            });
        },
        testing::ExitedWithCode(101), "failed to spawn thread: Resource temporarily unavailable");
    EXPECT_THAT(log_text(), testing::Not(testing::HasSubstr("setup complete")));
}
