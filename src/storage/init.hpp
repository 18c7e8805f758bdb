#pragma once
// Start-up storage initialisation: from whatever an earlier run left to the state the rest
// of the program expects, before the page loads.

#include "platform/error.hpp"
#include "src/storage/connection.hpp"
#include "src/storage/pool.hpp"
#include "src/storage/schema.hpp"

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <optional>

namespace ombrix::storage {

// The catalogue synchronisation of the FFmpeg version step. It takes the pool itself;
// only a failure of its own database statements is an error (an unreachable server is
// not: it falls back to the built-in catalogue).
using CatalogueSync = std::function<asio::awaitable<Result<void>>()>;

// Installs the synchronisation that init_storage() runs; until one is installed, the
// step has nothing to synchronise.
void set_catalogue_sync(CatalogueSync sync);

inline constexpr std::int64_t stale_task_age_ms = 7'200'000;

struct StorageInit {
    // None: database_target() (DATABASE_URL, else the default location).
    std::optional<DatabaseTarget> target;
    PoolOptions pool {};
    CatalogueSync sync_catalogue;
    Clock clock;
};

// The eight steps in order. A failure in steps 1 to 7 ends the sequence with
// "failed to init <step>: <error>"; the stale-task repair (step 8) never fails it.
asio::awaitable<Result<void>> run_storage_init(StorageInit init);

// For the set-up hook: runs the steps with the installed synchronisation and, when one
// fails, writes "failed to init <step>: <error>" to the log and standard error and ends
// the process with status 1.
asio::awaitable<void> init_storage();

}
