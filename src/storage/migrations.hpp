#pragma once
// Every change start-up brings an older database of ours through, in one place: the table
// families whose schema is tied to a version recorded in `meta`, and the columns added in
// place. The steps make these changes from here, and the check that tells an older table of
// ours from another program's reads the same list, so a change cannot be made without the
// check knowing it.

#include "platform/error.hpp"
#include "src/storage/pool.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace ombrix::storage {

// A family rebuilt (never altered) when its recorded version is not the current one.
struct VersionedFamily {
    // Its row in `meta`.
    std::string_view key;
    std::int32_t version;
    // The live table the version governs.
    std::string_view table;
};

inline constexpr std::array<VersionedFamily, 3> versioned_families { {
    { "media_queue", 1, "media_queue" },
    { "task_history", 5, "task_history" },
    // The key is plural, the live table singular.
    { "updater_guard_events", 3, "updater_guard_event" },
} };

// A column a later build added to a table that only grows; a table without it is an older
// one of ours.
struct AddedColumn {
    std::string_view table;
    std::string_view column;
    std::string_view statement;
};

inline constexpr std::array<AddedColumn, 13> added_columns { {
    { "ffmpeg_models", "homepage_url", "ALTER TABLE ffmpeg_models ADD COLUMN homepage_url TEXT" },
    { "ffmpeg_models", "file_name", "ALTER TABLE ffmpeg_models ADD COLUMN file_name TEXT" },
    { "ffmpeg_models", "file_size", "ALTER TABLE ffmpeg_models ADD COLUMN file_size INTEGER" },
    { "ffmpeg_models", "local_path", "ALTER TABLE ffmpeg_models ADD COLUMN local_path TEXT" },
    { "ffmpeg_models", "command_hint", "ALTER TABLE ffmpeg_models ADD COLUMN command_hint TEXT" },
    { "ffmpeg_models", "download_state", "ALTER TABLE ffmpeg_models ADD COLUMN download_state TEXT NOT NULL DEFAULT 'not_downloaded'" },
    { "ffmpeg_models", "installed", "ALTER TABLE ffmpeg_models ADD COLUMN installed INTEGER NOT NULL DEFAULT 0" },
    { "favorite_commands", "description", "ALTER TABLE favorite_commands ADD COLUMN description TEXT" },
    { "favorite_commands", "deleted_at", "ALTER TABLE favorite_commands ADD COLUMN deleted_at INTEGER" },
    { "favorite_commands", "sync_state", "ALTER TABLE favorite_commands ADD COLUMN sync_state TEXT NOT NULL DEFAULT 'synced'" },
    { "favorite_commands", "server_version", "ALTER TABLE favorite_commands ADD COLUMN server_version INTEGER" },
    { "favorite_commands", "updated_by_device_id", "ALTER TABLE favorite_commands ADD COLUMN updated_by_device_id TEXT" },
    // Rows an older build wrote have none: they count as named by a remote reply.
    { "ffmpeg_versions", "url_origin", "ALTER TABLE ffmpeg_versions ADD COLUMN url_origin TEXT" },
} };

consteval VersionedFamily const& versioned_family(std::string_view key)
{
    for (auto const& family : versioned_families)
        if (family.key == key)
            return family;
    throw "no such family";
}

// Whether a later build added column to table in place (names compared as SQLite compares
// them, ASCII letters without case).
bool is_added_column(std::string_view table, std::string_view column);

// Whether a step moves table aside and makes it anew when it is not as ours: the versioned
// families, and the catalogue when it lacks a column it is checked for. Until its step has
// run, such a table is an old one of ours, never another program's.
bool is_rebuilt_by_its_step(std::string_view table);

// Adds each column registered for table that it lacks, in the registry's order. The first one
// that cannot be added ends it with SQLite's reason; the rest wait for a later start.
Result<void> add_missing_columns(Pool& pool, std::string_view table);

}
