#pragma once
// Favourite commands and the key/value state of their synchronisation. The favourite
// table only grows by added columns; an empty one is seeded with ten built-in commands.

#include "platform/error.hpp"
#include "src/storage/ffmpeg_models.hpp"
#include "src/storage/schema.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix::storage {

struct BuiltinFavorite {
    std::string_view title;
    std::string_view command;
};

extern std::array<BuiltinFavorite, 10> const builtin_favorites;
extern std::array<AddedColumn, 5> const favorite_commands_added_columns;

// "fav-" + now_ms + "-" + a process-wide sequence number that starts at 0 each run.
// Safe from any thread; concurrent callers always get distinct ids.
std::string new_favorite_id();

// Inserts the built-in commands one by one; index 0 gets the largest timestamps
// (now + 10) so a listing newest first shows them in table order.
Result<void> seed_favorite_commands(Pool& pool, std::int64_t now);

// Seeds only when the table is certainly empty: a count that fails seeds nothing.
Result<void> init_favorite_commands(Pool& pool, Clock const& clock);

}
