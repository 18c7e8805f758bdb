#pragma once
// Start-up storage initialisation: from whatever an earlier run left to the state the rest
// of the program expects, before the page loads.

#include "platform/error.hpp"
#include "src/storage/connection.hpp"
#include "src/storage/db.hpp"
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

struct StorageInit {
    // None: database_target() (DATABASE_URL, else the default location).
    std::optional<DatabaseTarget> target;
    PoolOptions pool {};
    // None: nothing to synchronise.
    CatalogueSync sync_catalogue;
    Clock clock;
    // Told when a database file that could not be read was set aside for a new one.
    std::function<void(SetAside const&)> set_aside;
    // Told as each step begins, by its name ("db", "media_queue", ...).
    std::function<void(std::string_view)> step_starts;
};

// The eight steps in order. A failure in steps 1 to 7 ends the sequence with
// "failed to init <step>: <error>"; the stale-task repair (step 8) never fails it. When
// SQLite says the file is not a database or its image is damaged, or a table of ours lacks a
// column no migration added (another database's), the target may create a file and no other
// instance holds the database, the file is set aside (set_database_aside) and the steps run
// once more on a new one; the set-aside is logged and told once the new file exists, and
// undone when it cannot be made.
// The repairs of unfinished runs are made only by a program alone on the database file:
// beside another instance its rows "processing" may be live runs.
asio::awaitable<Result<void>> run_storage_init(StorageInit init);

}
