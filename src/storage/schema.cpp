/*
 * Keeps a version number per table family in the `meta` table and changes tables in place at
 * start-up. The version functions and the column listing each run one statement on a connection
 * borrowed from the pool. ensure_column() and move_aside_and_create() look and change inside one
 * IMMEDIATE transaction, so no other writer can step in between, and an early return rolls back.
 */
#include "src/storage/schema.hpp"

#include "platform/ascii.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace ombrix::storage {

Result<void> ensure_meta_table(Pool& pool)
{
    TRY_VOID(pool.execute(R"(CREATE TABLE IF NOT EXISTS "meta" ( "name" text NOT NULL PRIMARY KEY, "version" integer NOT NULL DEFAULT 0 ))"));
    return {};
}

Result<std::int32_t> get_table_version(Pool& pool, std::string_view name)
{
    auto query = TRY(pool.query(R"(SELECT "version" FROM "meta" WHERE "name" = ?1)", name));
    // Three outcomes are nested here: TRY passes on a failed step, an empty optional means no such
    // row, and the inner Result carries a type mismatch, which the last return hands on.
    auto row = TRY(query.fetch_optional([](Row const& row) -> Result<std::int32_t> {
        switch (row.type(0)) {
        case ColumnType::Null:
            return 0;
        case ColumnType::Integer:
            // Goes through unsigned types to keep the low 32 bits: 4294967297 reads as 1, and
            // 4294967295 as -1.
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(row.int64(0))));
        case ColumnType::Real:
            return make_error(Code::invalid_argument, "mismatched types: column `version` holds REAL, expected INTEGER");
        case ColumnType::Text:
            return make_error(Code::invalid_argument, "mismatched types: column `version` holds TEXT, expected INTEGER");
        case ColumnType::Blob:
            return make_error(Code::invalid_argument, "mismatched types: column `version` holds BLOB, expected INTEGER");
        }
        return 0;
    }));
    if (!row)
        return 0;
    return *row;
}

Result<void> set_table_version(Pool& pool, std::string_view name, std::int32_t version)
{
    // One upsert covers both a new and a known name; "excluded" is the row that the INSERT
    // proposed.
    TRY_VOID(pool.execute(R"(INSERT INTO "meta" ("name", "version") VALUES (?1, ?2) ON CONFLICT ("name") DO UPDATE SET "version" = "excluded"."version")",
        name, version));
    return {};
}

// Names of different length never match, and "Version" equals "VERSION".
bool same_column_name(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) { return platform::ascii_lower(x) == platform::ascii_lower(y); });
}

Result<void> ensure_column(Pool& pool, std::string_view table, std::span<std::string const> existing, std::string_view column,
    std::string_view statement)
{
    auto const has = [&](std::span<std::string const> names) {
        return std::ranges::any_of(names, [&](std::string const& name) { return same_column_name(name, column); });
    };
    // The usual case on a later start: no connection is borrowed and no write lock taken.
    if (has(existing))
        return {};
    // Another start on the file may have added it since existing was read: the look and the
    // change are one, under the write lock.
    auto transaction = TRY(pool.begin(TransactionMode::Immediate));
    std::vector<std::string> names;
    {
        // The block ends this statement's lease, which resets the SELECT before the table is
        // altered on the same connection.
        auto query = TRY(transaction.query("SELECT name FROM pragma_table_info(?1)", table));
        names = TRY(query.fetch_all([](Row const& row) { return std::string(row.text(0)); }));
    }
    // Returns without a commit; the transaction has only read, so the rollback loses nothing.
    if (has(names))
        return {};
    TRY(transaction.execute(statement));
    TRY_VOID(transaction.commit());
    return {};
}

Result<std::vector<std::string>> pragma_column_names(Pool& pool, std::string_view table_info_sql)
{
    auto query = TRY(pool.query(table_info_sql));
    // The text is copied because a row's bytes are valid only until the next step. Rows without a
    // usable name come back empty and are dropped below.
    auto names = TRY(query.fetch_all([](Row const& row) -> std::optional<std::string> {
        auto const index = row.index_of("name");
        if (!index || row.type(*index) != ColumnType::Text)
            return std::nullopt;
        return std::string(row.text(*index));
    }));
    std::vector<std::string> out;
    for (auto& name : names) {
        if (name)
            out.push_back(std::move(*name));
    }
    return out;
}

// With source_table "items" and now 1700, the old table becomes "items_1700". Rename and creation
// share the transaction, so if create_sql fails the old table keeps its name.
Result<void> move_aside_and_create(Pool& pool, std::string_view source_table, std::string_view create_sql, std::int64_t now)
{
    auto transaction = TRY(pool.begin(TransactionMode::Immediate));
    bool exists = false;
    {
        auto query = TRY(transaction.connection().query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", source_table));
        // Whether a row came back is the answer; the mapped value itself is not looked at.
        exists = TRY(query.fetch_optional([](Row const&) { return true; })).has_value();
    }
    // Names are our own constants plus digits; the rename runs once, so it is not cached.
    if (exists)
        TRY_VOID(transaction.connection().execute_batch(fmt::format(R"(ALTER TABLE "{0}" RENAME TO "{0}_{1}")", source_table, now)));
    TRY_VOID(transaction.execute(create_sql));
    TRY_VOID(transaction.commit());
    return {};
}

}
