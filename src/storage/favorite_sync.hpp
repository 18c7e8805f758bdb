#pragma once
// The native half of favourite synchronisation: what is waiting to be pushed, what the
// server accepted, the changes other devices made and the position of the pull. It never
// talks to the server.

#include "platform/error.hpp"
#include "src/records/favorite_records.hpp"
#include "src/storage/pool.hpp"

#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::storage {

inline constexpr std::string_view favorite_cursor_key = "favorite_commands_cursor";
inline constexpr std::string_view favorite_cursor_account_key = "favorite_commands_cursor_account";

// Rows in pending_upsert or pending_delete, oldest change first (then by id); limit 0 reads
// as 1 and anything above 1000 as 1000.
Result<std::vector<records::FavoriteCommandItem>> list_pending_favorites(Pool& pool, std::uint64_t limit);

// One transaction for the batch; the number of rows changed. A row that no longer matches
// the ack's pushed state takes only the server's version and stays pending.
Result<std::uint64_t> mark_favorites_synced(Pool& pool, std::vector<records::FavoriteCommandSyncAck> const& acks);

// One transaction for the batch. An item is written (as synced) when its updatedAt is newer
// than the local row's, or equal with a server version at least the local one; items with a
// blank id are never stored. The number of items written.
Result<std::uint64_t> apply_remote_favorites(Pool& pool, std::vector<records::FavoriteCommandItem> const& items);

// The stored cursor, 0 when there is none or its text is not a strict signed decimal. With an
// account given, a cursor stored for another account (or for none) is 0 as well.
Result<std::int64_t> favorite_sync_cursor(Pool& pool, std::optional<std::string> const& account);
Result<void> set_favorite_sync_cursor(Pool& pool, std::int64_t cursor, std::optional<std::string> const& account);

// "+12", "-3", "42": an optional sign and ASCII digits only, within the signed 64-bit range.
std::optional<std::int64_t> parse_cursor_text(std::string_view text);

asio::awaitable<Result<std::vector<records::FavoriteCommandItem>>> list_pending_favorites(std::uint64_t limit);
asio::awaitable<Result<std::uint64_t>> mark_favorites_synced(std::vector<records::FavoriteCommandSyncAck> acks);
asio::awaitable<Result<std::uint64_t>> apply_remote_favorites(std::vector<records::FavoriteCommandItem> items);
asio::awaitable<Result<std::int64_t>> favorite_sync_cursor(std::optional<std::string> account);
asio::awaitable<Result<void>> set_favorite_sync_cursor(std::int64_t cursor, std::optional<std::string> account);

}
