#pragma once
// Start-up storage initialisation: from whatever an earlier run left to the state the rest
// of the program expects, before the page loads.

#include "platform/error.hpp"
#include "src/storage/connection.hpp"
#include "src/storage/pool.hpp"
#include "src/storage/schema.hpp"

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace ombrix::storage {

// The catalogue synchronisation of the FFmpeg version step. It takes the pool itself.
// Start-up waits for it and ignores how it went: a catalogue that could not be written
// must not keep the program from starting.
using CatalogueSync = std::function<asio::awaitable<void>()>;

inline constexpr std::int64_t stale_task_age_ms = 7'200'000;
// How long start-up waits for the server's catalogue, all endpoints together.
inline constexpr std::chrono::milliseconds catalogue_budget_at_start { 2000 };

struct StorageInit {
    // None: database_target() (DATABASE_URL, else the default location).
    std::optional<DatabaseTarget> target;
    PoolOptions pool {};
    // None: nothing to synchronise.
    CatalogueSync sync_catalogue;
    Clock clock;
};

// The eight steps in order. A failure in steps 1 to 7 ends the sequence with
// "failed to init <step>: <error>"; the stale-task repair (step 8) never fails it.
asio::awaitable<Result<void>> run_storage_init(StorageInit init);

// The catalogue synchronisation of a real start: the server's list or the built-in one,
// within catalogue_budget_at_start, its outcome discarded.
asio::awaitable<void> sync_catalogue_at_start();

// For the set-up hook: runs the steps with the catalogue synchronisation and, when one
// fails, writes "failed to init <step>: <error>" to the log and standard error and ends
// the process with status 1.
asio::awaitable<void> init_storage();

}
