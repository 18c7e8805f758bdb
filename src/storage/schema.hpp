#pragma once
// The schema-version register (`meta`) and columns added in place, used by the start-up
// steps of the table families.

#include "platform/error.hpp"
#include "platform/time.hpp"
#include "src/storage/migrations.hpp"
#include "src/storage/pool.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::storage {

Result<void> ensure_meta_table(Pool& pool);
// The recorded version of a family, 0 when it has none. NULL reads as 0, an integer as its
// low 32 bits; any other storage class is a type mismatch.
Result<std::int32_t> get_table_version(Pool& pool, std::string_view name);
Result<void> set_table_version(Pool& pool, std::string_view name, std::int32_t version);

// Whether two column names are one to SQLite: the same but for the case of ASCII letters.
bool same_column_name(std::string_view a, std::string_view b);

// Runs statement (an ALTER TABLE ... ADD COLUMN on table) unless table has column (as
// same_column_name tells): existing is a list read earlier; where it lacks the column, the
// table is looked at again under the write lock, in the transaction that adds it. A
// statement that fails is the failure: a table left without the column would fail every
// later statement that names it.
Result<void> ensure_column(Pool& pool, std::string_view table, std::span<std::string const> existing, std::string_view column,
    std::string_view statement);

// The `name` of every row of a PRAGMA table_info query, in order; a row whose name is not
// text is left out.
Result<std::vector<std::string>> pragma_column_names(Pool& pool, std::string_view table_info_sql);

// In one IMMEDIATE transaction: rename source_table aside to source_table + "_" + now when
// it exists, then run create_sql. A rename that fails ends it with its reason.
Result<void> move_aside_and_create(Pool& pool, std::string_view source_table, std::string_view create_sql, std::int64_t now);

}
