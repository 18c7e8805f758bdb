/*
 * Looks tables and columns up in the header's registry, and adds to an older table the registered
 * columns it lacks.
 */
#include "src/storage/migrations.hpp"

#include "platform/ascii.hpp"
#include "src/storage/schema.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace ombrix::storage {

bool is_added_column(std::string_view table, std::string_view column)
{
    return std::ranges::any_of(added_columns, [&](AddedColumn const& added) {
        return added.table == table && same_column_name(added.column, column);
    });
}

bool is_rebuilt_by_its_step(std::string_view table)
{
    // ffmpeg_versions is named by hand because it has no entry in versioned_families.
    return table == "ffmpeg_versions" || std::ranges::any_of(versioned_families, [&](auto const& family) { return family.table == table; });
}

Result<void> add_missing_columns(Pool& pool, std::string_view table)
{
    // Read once, before the loop: no column is registered twice for a table, so an addition cannot
    // make a later check wrong.
    auto const names = TRY(pragma_column_names(pool, fmt::format("PRAGMA table_info('{}');", table)));
    for (auto const& added : added_columns)
        if (added.table == table)
            TRY_VOID(ensure_column(pool, table, names, added.column, added.statement));
    return {};
}

}
