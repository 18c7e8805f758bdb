// The version register and added columns, on real database files.

#include "src/storage/schema.hpp"
#include "tests/support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ombrix::storage {
namespace {

// Checks the version register kept in the table meta, the adding of missing columns and the
// listing of column names. Each test gets its own fixture, with a new directory and a pool on a
// file in it, so no table carries over from one test to the next. A test sets up tables with raw
// SQL through the pool, calls the schema function, then reads the outcome back with count or
// another schema call.
class SchemaTest : public ::testing::Test {
protected:
    // Gives the first column of the first row, or -1 when the query yields no row, so that a
    // missing row can't pass for a count of 0.
    std::int64_t count(std::string_view sql)
    {
        auto query = m_pool->query(sql).value();
        return query.fetch_optional([](Row const& row) { return row.int64(0); }).value().value_or(-1);
    }

    // Must stay above m_pool: the pool's initializer uses this path, and members are destroyed in
    // reverse order, so the pool handle goes before the directory.
    tests::TempDir m_dir;
    PoolHandle m_pool = Pool::open(DatabaseTarget::file(m_dir / "db")).value();
};

TEST_F(SchemaTest, ReadsRecordsAndReplacesVersions)
{
    ASSERT_TRUE(ensure_meta_table(*m_pool).has_value());
    // A name with no row in meta reads as version 0, not as an error.
    EXPECT_EQ(get_table_version(*m_pool, "task_history").value(), 0);

    ASSERT_TRUE(set_table_version(*m_pool, "task_history", 4).has_value());
    // The second write must replace the first: the version reads 5 and the name still has one row.
    ASSERT_TRUE(set_table_version(*m_pool, "task_history", 5).has_value());
    EXPECT_EQ(get_table_version(*m_pool, "task_history").value(), 5);
    EXPECT_EQ(count("SELECT count(*) FROM meta WHERE name = 'task_history'"), 1);
    // Names differ by case here, so this spelling has no row and reads 0.
    EXPECT_EQ(get_table_version(*m_pool, "Task_History").value(), 0);

    // A second ensure on an existing meta changes nothing.
    ASSERT_TRUE(ensure_meta_table(*m_pool).has_value());
    EXPECT_EQ(get_table_version(*m_pool, "task_history").value(), 5);
}

TEST_F(SchemaTest, ReadsAStoredVersionByItsStorageClass)
{
    // An older meta without constraints, as another build might have left it.
    ASSERT_TRUE(m_pool->execute("CREATE TABLE meta (name TEXT PRIMARY KEY, version)").has_value());
    // Must accept the table just made and leave it alone. Its version column has no declared type,
    // so SQLite converts nothing on insert: 1.5 stays REAL and x'05' stays BLOB.
    ASSERT_TRUE(ensure_meta_table(*m_pool).has_value());
    struct Case {
        int line;
        std::string_view stored;
        // Empty means the read must fail with the text in error.
        std::optional<std::int32_t> version;
        std::string error;
    };
    // An integer keeps its low 32 bits: 4294967297 is 2^32 + 1 and reads 1, while 2147483648 is
    // 2^31 and wraps to -2147483648. NULL reads 0, like a missing row. The other storage classes
    // are refused.
    for (auto const& row : std::vector<Case> {
             { __LINE__, "NULL", 0, "" },
             { __LINE__, "4294967297", 1, "" },
             { __LINE__, "-1", -1, "" },
             { __LINE__, "2147483648", -2147483648, "" },
             { __LINE__, "'five'", std::nullopt, "mismatched types: column `version` holds TEXT, expected INTEGER" },
             { __LINE__, "1.5", std::nullopt, "mismatched types: column `version` holds REAL, expected INTEGER" },
             { __LINE__, "x'05'", std::nullopt, "mismatched types: column `version` holds BLOB, expected INTEGER" },
         }) {
        SCOPED_TRACE(row.line);
        // The value is pasted in as an SQL literal, so its spelling decides the storage class.
        // REPLACE on the primary key keeps a single 'family' row for each pass.
        ASSERT_TRUE(m_pool->execute(fmt::format("INSERT OR REPLACE INTO meta VALUES ('family', {})", row.stored)).has_value());
        auto version = get_table_version(*m_pool, "family");
        if (row.version) {
            ASSERT_TRUE(version.has_value()) << version.error().message;
            EXPECT_EQ(*version, *row.version);
        } else {
            ASSERT_FALSE(version.has_value());
            EXPECT_EQ(version.error().message, row.error);
        }
    }
}

TEST_F(SchemaTest, AddsAColumnOnlyWhenNoNameIsItsAndTellsWhyOneCouldNotBeAdded)
{
    ASSERT_TRUE(m_pool->execute("CREATE TABLE ffmpeg_models (id TEXT, file_name TEXT)").has_value());
    constexpr std::string_view add = "ALTER TABLE ffmpeg_models ADD COLUMN file_size INTEGER";
    struct Case {
        int line;
        // The caller's list of names, which need not match what the table really has.
        std::vector<std::string> existing;
        std::int64_t columns_after;
        std::string_view error;
    };
    // The rows share one table, so their order matters. The first two find the name in the list
    // and leave 2 columns, though the table lacks file_size. The third adds it, and the fourth
    // must succeed with the count still 3.
    for (auto const& row : std::vector<Case> {
             { __LINE__, { "id", "file_size" }, 2, "" },
             // The same name to SQLite, which would refuse it as a duplicate.
             { __LINE__, { "id", "File_SIZE" }, 2, "" },
             { __LINE__, { "id" }, 3, "" },
             // A list read before another start added the column: the table has it now.
             { __LINE__, {}, 3, "" },
         }) {
        SCOPED_TRACE(row.line);
        auto done = ensure_column(*m_pool, "ffmpeg_models", row.existing, "file_size", add);
        EXPECT_EQ(done ? "" : done.error().message, row.error);
        EXPECT_EQ(count("SELECT count(*) FROM pragma_table_info('ffmpeg_models')"), row.columns_after);
    }
    // A statement that fails after SQLite has begun its change (the table made, the column
    // added) makes nothing and leaves the table as it was and the pool free for the next write.
    ASSERT_TRUE(m_pool->execute("INSERT INTO ffmpeg_models (id, file_name, file_size) VALUES ('a', 'b', 1)").has_value());
    // The argument is the smallest 64-bit integer, which has no positive counterpart, so abs fails
    // while the statement runs, not when it is prepared.
    EXPECT_FALSE(ensure_column(*m_pool, "ffmpeg_models", {}, "made", "CREATE TABLE made AS SELECT abs(-9223372036854775807 - 1) AS x").has_value());
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name = 'made'"), 0);
    // Row 'a' would get the default 0, and 0 > 0 is false.
    EXPECT_FALSE(ensure_column(*m_pool, "ffmpeg_models", {}, "checked", "ALTER TABLE ffmpeg_models ADD COLUMN checked INTEGER DEFAULT 0 CHECK (checked > 0)").has_value());
    EXPECT_EQ(count("SELECT count(*) FROM pragma_table_info('ffmpeg_models')"), 3);
    EXPECT_EQ(count("SELECT count(*) FROM ffmpeg_models WHERE id = 'a' AND file_size = 1"), 1);
    ASSERT_TRUE(m_pool->execute("INSERT INTO ffmpeg_models (id, file_name, file_size) VALUES ('c', 'd', 2)").has_value());
    EXPECT_EQ(count("SELECT count(*) FROM ffmpeg_models"), 2);
}

TEST_F(SchemaTest, ListsColumnNamesAsStored)
{
    ASSERT_TRUE(m_pool->execute("CREATE TABLE t (Row_Key TEXT, \"two words\" INTEGER, b)").has_value());
    // Names keep their case and table order, the quotes around "two words" are not part of the
    // name, and a column without a type is listed too.
    EXPECT_EQ(pragma_column_names(*m_pool, "PRAGMA table_info('t');").value(),
        (std::vector<std::string> { "Row_Key", "two words", "b" }));
    // SQLite answers table_info for an unknown table with no rows, so a missing table gives an
    // empty list, not an error.
    EXPECT_TRUE(pragma_column_names(*m_pool, "PRAGMA table_info('missing');").value().empty());
}

}
}
