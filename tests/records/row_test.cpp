// Row forms on a real SQLite connection: every column kind read from values of each
// storage class, NULL, text that is not UTF-8, and a column the query lacks.

#include "src/records/favorite_records.hpp"
#include "src/records/ffmpeg_records.hpp"
#include "src/records/task_records.hpp"
#include "src/storage/connection.hpp"
#include "src/storage/record_rows.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>

namespace ombrix::records {
namespace {

using Columns = std::vector<std::pair<std::string, std::string>>;

// Each case becomes a SELECT of literal values with no table behind it, so a value reaches the row
// reader in the storage class its SQL expression gives it; a table column's affinity could convert
// it first.
class RowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // m_dir is built with the fixture object, before SetUp runs, so the folder is known when
        // the file is opened. gtest makes a new fixture for each TEST_F, so every test has its own
        // connection.
        m_connection = storage::Connection::open(storage::DatabaseTarget::file(m_dir / "rows.db")).value();
    }

    // One row of `SELECT expression AS column, ...`, with `column` replaced by
    // `expression` (or left out when the expression is empty), read into T and written.
    template<typename T>
    nlohmann::json read(Columns columns, std::string const& column, std::string const& expression)
    {
        std::string select;
        for (auto const& [name, value] : columns) {
            // With column "row_key" and expression "NULL" the version query begins `SELECT NULL AS
            // row_key, 'builtin' AS source`. A column name that is not in the list replaces
            // nothing, and the plain row is read.
            std::string const& used = name == column ? expression : value;
            // Only an empty C++ string leaves the column out. Empty SQL text is written '' and is
            // two characters long, so it stays in the query.
            if (used.empty())
                continue;
            select += (select.empty() ? "SELECT " : ", ") + used + " AS " + name;
        }
        auto statement = m_connection->query(select).value();
        // The first value() unwraps the fetch, the second the row: a SELECT without FROM gives
        // exactly one row, so the optional is filled.
        auto const record = statement.fetch_optional([](storage::Row const& row) { return storage::read_row<T>(row); }).value().value();
        // Parsing the written text again lets cases compare JSON values, whatever the order of the
        // keys.
        return nlohmann::json::parse(json::to_json(record));
    }

    struct Case {
        // The __LINE__ of the table entry, because a failure inside check would otherwise point at
        // the same EXPECT_EQ for every case.
        int line;
        std::string column;
        std::string expression; // empty: the column is missing
        std::string key;
        // J() is null. Looking up a key the object lacks gives null as well, so such a case holds
        // whether the key is written as null or left out.
        nlohmann::json expected;
    };

    template<typename T>
    void check(Columns const& columns, std::vector<Case> const& cases)
    {
        for (auto const& c : cases) {
            SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.column << " = " << c.expression);
            EXPECT_EQ(read<T>(columns, c.column, c.expression)[c.key], c.expected);
        }
    }

    // Declared before the connection, since members are destroyed in reverse order: the database
    // is closed while m_dir still exists.
    tests::TempDir m_dir;
    std::unique_ptr<storage::Connection> m_connection;
};

// Values are SQL expressions, so texts carry their own quotes: "'7.1'" is TEXT while "5" is
// INTEGER. The cases replace one column at a time, which ties a changed result to that column.
Columns const version_columns {
    { "row_key", "'k'" }, { "source", "'builtin'" }, { "os", "'windows'" }, { "version", "'7.1'" },
    { "published_at", "'2024'" }, { "download_url", "'https://h/f.zip'" }, { "arch", "'x86_64'" },
    { "local_path", "'/p'" }, { "updated_at", "5" }, { "download_state", "'downloaded'" }, { "installed", "1" },
    { "is_active", "1" },
};

// A value of the wrong storage class is never converted: 2.5 and '12' both read as 0 for
// updated_at, and 1.0 is not true for is_active. Required text falls back to "", optional text to
// null. The download state has two fallbacks: NULL gives "", while a blob, a number, text that is
// not UTF-8 or a missing column gives "not_downloaded".
TEST_F(RowTest, FfmpegVersionDefaults)
{
    using J = nlohmann::json;
    // "none" names no column, so the first case reads the row unchanged. x'6b' holds the byte of
    // "k" but is a BLOB, and CAST(x'ff' AS TEXT) makes a TEXT value whose byte is not valid UTF-8.
    check<FfmpegVersion>(version_columns, {
        { __LINE__, "none", "", "rowKey", "k" },
        { __LINE__, "row_key", "NULL", "rowKey", "" },
        { __LINE__, "row_key", "x'6b'", "rowKey", "" },
        { __LINE__, "row_key", "7", "rowKey", "" },
        { __LINE__, "row_key", "CAST(x'ff' AS TEXT)", "rowKey", "" },
        { __LINE__, "row_key", "'\xe4\xb8\xad\"\n'", "rowKey", "\xe4\xb8\xad\"\n" },
        { __LINE__, "row_key", "", "rowKey", "" },
        { __LINE__, "published_at", "''", "publishedAt", "" },
        { __LINE__, "published_at", "NULL", "publishedAt", J() },
        { __LINE__, "published_at", "x'00'", "publishedAt", J() },
        { __LINE__, "published_at", "1.5", "publishedAt", J() },
        { __LINE__, "local_path", "CAST(x'c3' AS TEXT)", "localPath", J() },
        { __LINE__, "arch", "", "arch", J() },
        { __LINE__, "updated_at", "-9", "updatedAt", -9 },
        { __LINE__, "updated_at", "NULL", "updatedAt", 0 },
        { __LINE__, "updated_at", "2.5", "updatedAt", 0 },
        { __LINE__, "updated_at", "'12'", "updatedAt", 0 },
        { __LINE__, "updated_at", "", "updatedAt", 0 },
        { __LINE__, "download_state", "''", "downloadState", "" },
        { __LINE__, "download_state", "NULL", "downloadState", "" },
        { __LINE__, "download_state", "x'00'", "downloadState", "not_downloaded" },
        { __LINE__, "download_state", "3", "downloadState", "not_downloaded" },
        { __LINE__, "download_state", "CAST(x'ff' AS TEXT)", "downloadState", "not_downloaded" },
        { __LINE__, "download_state", "", "downloadState", "not_downloaded" },
        { __LINE__, "installed", "2", "installed", true },
        { __LINE__, "installed", "0", "installed", false },
        { __LINE__, "installed", "NULL", "installed", false },
        { __LINE__, "is_active", "'yes'", "isActive", false },
        { __LINE__, "is_active", "0.5", "isActive", false },
        { __LINE__, "is_active", "1.0", "isActive", false },
        { __LINE__, "is_active", "x'01'", "isActive", false },
        { __LINE__, "is_active", "", "isActive", false },
    });
}

// file_size is an optional integer, so what cannot be read becomes null instead of 0. Its largest
// case, 9223372036854775807, is the top of the signed 64-bit range and would not survive a trip
// through a double. An installed flag of -1 is true, as any integer but 0 is.
TEST_F(RowTest, FfmpegModelDefaults)
{
    Columns const columns {
        { "id", "'m'" }, { "name", "'n'" }, { "slug", "'s'" }, { "model_type", "'whisper'" }, { "provider", "'p'" },
        { "description", "'d'" }, { "version", "'1'" }, { "download_url", "'u'" }, { "homepage_url", "'h'" },
        { "file_name", "'f'" }, { "file_size", "10" }, { "local_path", "'/l'" }, { "command_hint", "'c'" },
        { "updated_at", "3" }, { "download_state", "'failed'" }, { "installed", "0" },
    };
    using J = nlohmann::json;
    check<FfmpegModel>(columns, {
        { __LINE__, "file_size", "NULL", "fileSize", J() },
        { __LINE__, "file_size", "'big'", "fileSize", J() },
        { __LINE__, "file_size", "1.5", "fileSize", J() },
        { __LINE__, "file_size", "9223372036854775807", "fileSize", 9223372036854775807 },
        { __LINE__, "model_type", "x'77'", "modelType", "" },
        { __LINE__, "command_hint", "", "commandHint", J() },
        { __LINE__, "download_state", "x'00'", "downloadState", "not_downloaded" },
        { __LINE__, "installed", "-1", "installed", true },
    });
}

// A sync_state that is blank or unreadable becomes "synced". char(12288) is U+3000, the
// ideographic space, so blank covers more than ASCII whitespace. Text with anything else in it is
// kept whole: ' pending_upsert' keeps its leading space.
TEST_F(RowTest, FavoriteCommandItemDefaults)
{
    Columns const columns {
        { "id", "'f'" }, { "title", "'t'" }, { "description", "'d'" }, { "command", "'c'" }, { "created_at", "1" },
        { "updated_at", "2" }, { "deleted_at", "3" }, { "sync_state", "'pending_upsert'" }, { "server_version", "4" },
        { "updated_by_device_id", "'dev'" },
    };
    using J = nlohmann::json;
    // created_at and deleted_at show the two integer fallbacks side by side: NULL reads as 0 in
    // the required one and as null in the optional one.
    check<FavoriteCommandItem>(columns, {
        { __LINE__, "sync_state", "NULL", "syncState", "synced" },
        { __LINE__, "sync_state", "''", "syncState", "synced" },
        { __LINE__, "sync_state", "' \t' || char(12288)", "syncState", "synced" },
        { __LINE__, "sync_state", "' pending_upsert'", "syncState", " pending_upsert" },
        { __LINE__, "sync_state", "x'00'", "syncState", "synced" },
        { __LINE__, "sync_state", "", "syncState", "synced" },
        { __LINE__, "created_at", "NULL", "createdAt", 0 },
        { __LINE__, "description", "NULL", "description", J() },
        { __LINE__, "deleted_at", "NULL", "deletedAt", J() },
        { __LINE__, "deleted_at", "'3'", "deletedAt", J() },
        { __LINE__, "server_version", "-4", "serverVersion", -4 },
        { __LINE__, "updated_by_device_id", "CAST(x'80' AS TEXT)", "updatedByDeviceId", J() },
    });
}

// Takes records through row_params, a real table and read_row, then reads the same history row
// through narrower column lists to see which fields fall back.
TEST_F(RowTest, WrittenRowsReadBack)
{
    ASSERT_TRUE(m_connection->execute_batch(
        "CREATE TABLE favorite_commands (id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL, description TEXT, "
        "command TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, deleted_at INTEGER, "
        "sync_state TEXT NOT NULL, server_version INTEGER, updated_by_device_id TEXT);"
        "CREATE TABLE task_history (id TEXT PRIMARY KEY, task_type TEXT, status TEXT, input_path TEXT, output_path TEXT, "
        "created_at INTEGER, finished_at INTEGER, error_message TEXT, task_data TEXT, command_line TEXT);"));
    // The texts hold quotes, a newline, a backslash, a control byte and multi-byte characters,
    // which bound parameters must carry unchanged. description is absent and updated_by_device_id
    // is empty, so NULL and '' have to stay distinct in both directions.
    FavoriteCommandItem const item { .id = "fav-\xe4\xb8\x80", .title = "a \"b\"\n\\c\x01", .description = std::nullopt,
        .command = "ffmpeg -i '\xe8\xbe\x93\xe5\x85\xa5.mp4'", .created_at = -1, .updated_at = 2, .deleted_at = 3,
        .sync_state = "pending_delete", .server_version = std::nullopt, .updated_by_device_id = "" };
    // The INSERT names no columns, so ?1 to ?10 follow the order of CREATE TABLE, and row_params
    // has to give its values in that same order.
    auto insert = m_connection->prepare("INSERT INTO favorite_commands VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)").value();
    ASSERT_TRUE(insert.bind_all(storage::row_params(item)).has_value());
    // The number of rows changed.
    ASSERT_EQ(insert.execute().value(), 1u);
    auto select = m_connection->query("SELECT id, title, description, command, created_at, updated_at, deleted_at, "
                                      "sync_state, server_version, updated_by_device_id FROM favorite_commands").value();
    EXPECT_EQ(select.fetch_all(storage::read_row<FavoriteCommandItem>).value(), std::vector { item });

    TaskHistoryItem const history { .id = "t", .task_type = "ffmpeg", .status = "failed", .input_path = "in \xe4\xb8\xad",
        .output_path = std::nullopt, .created_at = 1, .finished_at = 2, .error_message = "line1\nline2",
        .task_data = R"({"task_id":"t"})", .command_line = "ffmpeg -y" };
    auto insert_history = m_connection->prepare("INSERT INTO task_history VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)").value();
    ASSERT_TRUE(insert_history.bind_all(storage::row_params(history)).has_value());
    ASSERT_EQ(insert_history.execute().value(), 1u);
    // The listings select the eight sent columns: the stored two stay behind.
    auto listing = m_connection->query("SELECT id, task_type, status, input_path, output_path, created_at, finished_at, "
                                       "error_message FROM task_history").value();
    auto const listed = listing.fetch_all(storage::read_row<TaskHistoryItem>).value();
    ASSERT_EQ(listed.size(), 1u);
    // Equal although task_data and command_line differ between the two records, which shows that
    // the written form holds neither of them.
    EXPECT_EQ(listed[0].serialize(), history.serialize());
    // A column the query lacks gives the same fallbacks as in the cases above: "" for required
    // text, nullopt for optional text.
    EXPECT_EQ(listed[0].task_data, "");
    EXPECT_EQ(listed[0].command_line, std::nullopt);
    // The reverse selection: just the two stored columns, with the eight others missing from the
    // row.
    auto stored = m_connection->query("SELECT task_data, command_line FROM task_history").value();
    EXPECT_EQ(stored.fetch_optional([](storage::Row const& row) { return storage::read_row<TaskHistoryItem>(row); }).value()->task_data,
        R"({"task_id":"t"})");
    // The table has no is_favorite column, so even SELECT * leaves the flag to its fallback,
    // false.
    auto files = m_connection->query("SELECT * FROM task_history").value();
    EXPECT_FALSE(files.fetch_optional(storage::read_row<MyFileItem>).value()->is_favorite);
}

}
}
