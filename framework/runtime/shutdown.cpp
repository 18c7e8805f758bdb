/*
 * Keeps a mutex-guarded list of closing actions and ends the process after running them. The steps
 * come first, while the runtime still accepts work, then the runtime is stopped and the streams
 * are flushed, since _exit flushes nothing itself.
 */
#include "framework/runtime/shutdown.hpp"

#include "framework/runtime/runtime.hpp"

#include <cstdio>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace ombrix::framework {

namespace {

struct Steps {
    std::mutex mutex;
    std::vector<std::function<void()>> list;
};

// Never destroyed: it must outlive every thread that may still end the process.
Steps& steps()
{
    static auto* steps = new Steps();
    return *steps;
}

}

void add_shutdown_step(std::function<void()> step)
{
    std::lock_guard lock(steps().mutex);
    steps().list.push_back(std::move(step));
}

void run_shutdown_steps()
{
    for (;;) {
        std::function<void()> step;
        {
            // The lock covers only the removal, so a running step may add another, and two callers
            // never take the same one.
            std::lock_guard lock(steps().mutex);
            if (steps().list.empty())
                return;
            step = std::move(steps().list.back());
            steps().list.pop_back();
        }
        step();
    }
}

void end_process(int status)
{
    run_shutdown_steps();
    Runtime::stop_if_started();
    std::fflush(nullptr);
    ::_exit(status);
}

}
