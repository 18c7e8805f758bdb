#pragma once
// The set-up hook: starts the single-instance listener, brings storage up, logs the end.

#include "framework/app/app_handle.hpp"
#include "platform/error.hpp"

#include <asio.hpp>
#include <chrono>
#include <functional>

namespace ombrix {

// How long start-up waits for the server's catalogue, all endpoints together.
inline constexpr std::chrono::milliseconds catalogue_budget_at_start { 2000 };

// The catalogue synchronisation of a real start: the server's list or the built-in one,
// within catalogue_budget_at_start; a database error is logged, nothing else is.
asio::awaitable<void> sync_catalogue_at_start();

// The storage step of a real start: runs the storage steps with the catalogue
// synchronisation and, when one fails, writes "failed to init <step>: <error>" to the log
// and standard error and ends the process with status 1.
asio::awaitable<void> init_storage();

struct SetupSteps {
    // Gives the single-instance listener (serving since the port was bound) its handle, so
    // the command lines it holds reach the page; an error ends the process with "failed to
    // spawn thread" and the error. None: no listener (tests, a lost socket).
    std::move_only_function<Result<void>(framework::AppHandle)> start_listener;
    // Run to completion on the runtime while the calling thread waits; it ends the process
    // itself when a step fails.
    std::move_only_function<asio::awaitable<void>()> init_storage;
};

// Called once on the main thread, after the windows exist and before the event loop.
// Always answers success: every failure inside ends the process instead.
Result<void> app_setup(framework::AppHandle app, SetupSteps steps);

}
