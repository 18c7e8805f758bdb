#include "framework/runtime/runtime.hpp"
#include "framework/runtime/shutdown.hpp"

#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace ombrix::framework;

// Says so on standard error when static destructors run.
struct Canary {
    ~Canary() { std::fputs("static destructors ran\n", stderr); }
};

TEST(Shutdown, StepsRunLastFirstThenTheProcessEndsWithoutStaticDestructors)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static Canary canary;
            add_shutdown_step([] { std::fputs("first\n", stderr); });
            add_shutdown_step([] {
                std::fputs("second\n", stderr);
                // A step may itself ask for the steps to run; each still runs once.
                run_shutdown_steps();
            });
            // Work in flight on both pools.
            std::atomic<bool> busy { false };
            asio::post(Runtime::global().blocking(), [&] {
                busy = true;
                for (;;)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
            while (!busy)
                std::this_thread::yield();
            end_process(7);
        },
        testing::ExitedWithCode(7), "^second\nfirst\n$");
}

}
