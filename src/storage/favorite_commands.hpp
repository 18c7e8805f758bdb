#pragma once
// Favourite commands and the key/value state of their synchronisation. The favourite
// table only grows by added columns; an empty one is seeded with ten built-in commands.

#include "platform/error.hpp"
#include "src/records/favorite_records.hpp"
#include "src/storage/ffmpeg_models.hpp"
#include "src/storage/schema.hpp"

#include <array>
#include <cstddef>
#include <asio.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::storage {

struct BuiltinFavorite {
    std::string_view title;
    std::string_view command;
};

extern std::array<BuiltinFavorite, 10> const builtin_favorites;

// The longest texts a favourite keeps, in UTF-16 code units as the page counts them: the save
// dialog's title field takes 80. Without a bound a row of a few MiB made the favourites page
// take seconds to show.
inline constexpr std::size_t favorite_title_max = 80;
inline constexpr std::size_t favorite_description_max = 2000;
inline constexpr std::size_t favorite_command_max = 32768;

// The length of UTF-8 text in UTF-16 code units; a byte that is not UTF-8 counts as one.
std::size_t utf16_length(std::string_view text);

// The longest start of text that is at most max UTF-16 code units and ends between characters.
std::string_view utf16_prefix(std::string_view text, std::size_t max);
extern std::array<AddedColumn, 5> const favorite_commands_added_columns;

// "fav-" + now_ms + "-" + a process-wide sequence number that starts at 0 each run.
// Safe from any thread; concurrent callers always get distinct ids.
std::string new_favorite_id();

// Inserts the built-in commands one by one; index 0 gets the largest timestamps
// (now + 10) so a listing newest first shows them in table order.
Result<void> seed_favorite_commands(Pool& pool, std::int64_t now);

// Seeds only when the table is certainly empty: a count that fails seeds nothing.
Result<void> init_favorite_commands(Pool& pool, Clock const& clock);

// Newest change first (updated_at, created_at, then id as text, all descending). limit 0
// reads as 1 and anything above 500 as 500.
Result<std::vector<records::FavoriteCommandItem>> list_favorite_commands_page(
    Pool& pool, std::uint64_t limit, std::uint64_t offset, bool include_deleted);

// Stores a new live favourite in pending_upsert; title and command must already be
// trimmed and non-empty. The returned item is built from what was written.
Result<records::FavoriteCommandItem> insert_favorite_command(
    Pool& pool, std::string title, std::string command, std::optional<std::string> description, Clock const& clock);

// Soft delete: the row stays, marked pending_delete, so that the deletion can be pushed.
// An id without a row changes nothing.
Result<void> soft_delete_favorite_command(Pool& pool, std::string const& id, std::int64_t now);

asio::awaitable<Result<std::vector<records::FavoriteCommandItem>>> list_favorite_commands_page(
    std::uint64_t limit, std::uint64_t offset, bool include_deleted);
asio::awaitable<Result<records::FavoriteCommandItem>> insert_favorite_command(
    std::string title, std::string command, std::optional<std::string> description);
asio::awaitable<Result<void>> soft_delete_favorite_command(std::string id);

}
