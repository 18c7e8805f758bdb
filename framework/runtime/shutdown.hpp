#pragma once
// The one way the process ends: stop the work first, then leave without running static
// destructors, which would tear down shared state under threads that still run.

#include <functional>

namespace ombrix::framework {

// A step that must run before the process ends or replaces itself (closing the
// single-instance listener, say). Steps run once each, the last added first.
void add_shutdown_step(std::function<void()> step);

// Runs the steps not run yet. Safe from any thread, also more than once.
void run_shutdown_steps();

// Runs the steps, stops the runtime's threads from taking more work, flushes the standard
// streams and ends the process with status.
[[noreturn]] void end_process(int status);

}
