#pragma once
// Favourite commands: the stored and exchanged item, and the arguments of the favourite
// and synchronisation commands. Readers neither trim nor check text.

#include "framework/json/reader.hpp"
#include "framework/json/record.hpp"
#include "framework/json/writer.hpp"
#include "src/records/record_json.hpp"
#include "src/records/white_space.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::records {

inline constexpr std::string_view synced = "synced";

// One favourite; its fields follow the columns of `favorite_commands` in order.
struct FavoriteCommandItem {
    std::string id {};
    std::string title {};
    std::optional<std::string> description {};
    std::string command {};
    std::int64_t created_at { 0 };
    std::int64_t updated_at { 0 };
    std::optional<std::int64_t> deleted_at {};
    std::string sync_state {};
    std::optional<std::int64_t> server_version {};
    std::optional<std::string> updated_by_device_id {};

    static constexpr std::string_view record_name = "FavoriteCommandItem";
    static constexpr auto fields()
    {
        return std::tuple {
            json::field("id", &FavoriteCommandItem::id).with_column("id"),
            json::field("title", &FavoriteCommandItem::title).with_column("title"),
            json::field("description", &FavoriteCommandItem::description).with_column("description"),
            json::field("command", &FavoriteCommandItem::command).with_column("command"),
            json::field("createdAt", &FavoriteCommandItem::created_at).with_column("created_at"),
            json::field("updatedAt", &FavoriteCommandItem::updated_at).with_column("updated_at"),
            json::field("deletedAt", &FavoriteCommandItem::deleted_at).with_column("deleted_at"),
            json::field("syncState", &FavoriteCommandItem::sync_state).with_column("sync_state", synced),
            json::field("serverVersion", &FavoriteCommandItem::server_version).with_column("server_version"),
            json::field("updatedByDeviceId", &FavoriteCommandItem::updated_by_device_id)
                .with_column("updated_by_device_id"),
        };
    }

    // A row without a usable sync state (NULL, blank, unreadable) counts as synced.
    void after_row_read()
    {
        if (is_blank(sync_state))
            sync_state = synced;
    }
    std::string serialize() const { return json::to_json(*this); }

    bool operator==(FavoriteCommandItem const&) const = default;
};

// The argument `input` of `create_favorite_command`.
struct FavoriteCommandInput {
    std::string title {};
    std::optional<std::string> description {};
    std::string command {};

    static constexpr std::string_view record_name = "FavoriteCommandInput";
    static constexpr auto fields()
    {
        return std::tuple {
            json::field("title", &FavoriteCommandInput::title),
            json::field("description", &FavoriteCommandInput::description),
            json::field("command", &FavoriteCommandInput::command),
        };
    }
};

// One pushed favourite as the server confirmed it; a none field leaves the stored value.
// pushedUpdatedAt and pushedSyncState describe the row as it was pushed: when given, a row
// that changed since then only takes the server's version and stays pending.
struct FavoriteCommandSyncAck {
    std::string id {};
    std::optional<std::int64_t> server_version {};
    std::optional<std::int64_t> updated_at {};
    std::optional<std::int64_t> deleted_at {};
    std::optional<std::string> updated_by_device_id {};
    std::optional<std::int64_t> pushed_updated_at {};
    std::optional<std::string> pushed_sync_state {};

    static constexpr std::string_view record_name = "FavoriteCommandSyncAck";
    static constexpr auto fields()
    {
        return std::tuple {
            json::field("id", &FavoriteCommandSyncAck::id),
            json::field("serverVersion", &FavoriteCommandSyncAck::server_version),
            json::field("updatedAt", &FavoriteCommandSyncAck::updated_at),
            json::field("deletedAt", &FavoriteCommandSyncAck::deleted_at),
            json::field("updatedByDeviceId", &FavoriteCommandSyncAck::updated_by_device_id),
            // Added after the array form of five: a shorter array still reads.
            json::field("pushedUpdatedAt", &FavoriteCommandSyncAck::pushed_updated_at).trailing(),
            json::field("pushedSyncState", &FavoriteCommandSyncAck::pushed_sync_state).trailing(),
        };
    }
};

// The argument `input` of `mark_favorite_commands_synced`.
struct FavoriteSyncAckInput {
    std::vector<FavoriteCommandSyncAck> acks {};

    static constexpr std::string_view record_name = "FavoriteSyncAckInput";
    static constexpr auto fields() { return std::tuple { json::field("acks", &FavoriteSyncAckInput::acks) }; }
};

// The argument `input` of `apply_remote_favorite_command_changes`.
struct FavoriteSyncApplyRemoteInput {
    std::vector<FavoriteCommandItem> items {};

    static constexpr std::string_view record_name = "FavoriteSyncApplyRemoteInput";
    static constexpr auto fields()
    {
        return std::tuple { json::field("items", &FavoriteSyncApplyRemoteInput::items) };
    }
};

// The optional argument `query` of `list_favorite_commands_for_sync`.
struct FavoriteSyncQuery {
    std::optional<std::uint32_t> limit {};
    std::optional<std::uint32_t> offset {};
    std::optional<bool> include_deleted {};

    static constexpr std::string_view record_name = "FavoriteSyncQuery";
    static constexpr auto fields()
    {
        return std::tuple {
            json::field("limit", &FavoriteSyncQuery::limit),
            json::field("offset", &FavoriteSyncQuery::offset),
            json::field("includeDeleted", &FavoriteSyncQuery::include_deleted),
        };
    }
};

// The argument `input` of `set_favorite_command_sync_cursor`. `account`, when given, names
// the account the cursor was read for; a cursor read for another account is 0.
struct FavoriteSyncCursorInput {
    std::int64_t cursor { 0 };
    std::optional<std::string> account {};

    static constexpr std::string_view record_name = "FavoriteSyncCursorInput";
    static constexpr auto fields()
    {
        return std::tuple {
            json::field("cursor", &FavoriteSyncCursorInput::cursor),
            json::field("account", &FavoriteSyncCursorInput::account).trailing(),
        };
    }
};

}
