/*
 * Declares coroutines that take their arguments by value, so each owns its input across
 * suspensions. Errors come back inside the Result.
 */
#pragma once
// The favourite commands: the local store the pages use, and the ledger the sync client
// drives (list pending, acknowledge, apply remote changes, the pull cursor).

#include "platform/error.hpp"
#include "src/records/favorite_records.hpp"

#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ombrix::commands {

using FavoriteList = std::vector<records::FavoriteCommandItem>;

// Leaves deleted favourites out; limit is held to 1 to 200 and offset starts at 0.
asio::awaitable<Result<FavoriteList>> list_favorite_commands(std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset);
asio::awaitable<Result<FavoriteList>> list_favorite_commands_for_sync(std::optional<records::FavoriteSyncQuery> query);
// Title and command are required. Returns the item storage made from the trimmed texts.
asio::awaitable<Result<records::FavoriteCommandItem>> create_favorite_command(records::FavoriteCommandInput input);
asio::awaitable<Result<std::monostate>> delete_favorite_command(std::string id);

// Without a limit, asks for 200 rows.
asio::awaitable<Result<FavoriteList>> list_pending_favorite_command_sync(std::optional<std::uint32_t> limit);
asio::awaitable<Result<std::uint64_t>> mark_favorite_commands_synced(records::FavoriteSyncAckInput input);
asio::awaitable<Result<std::uint64_t>> apply_remote_favorite_command_changes(records::FavoriteSyncApplyRemoteInput input);
// Reads the cursor that set_favorite_command_sync_cursor stores; both take the account as an
// optional part.
asio::awaitable<Result<std::int64_t>> get_favorite_command_sync_cursor(std::optional<std::string> account);
asio::awaitable<Result<std::monostate>> set_favorite_command_sync_cursor(records::FavoriteSyncCursorInput input);

}
