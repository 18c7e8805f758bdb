/*
 * Keeps one database row per task and serves the history and produced-file listings from those
 * rows. At start-up init_task_history settles the table's shape before other statements touch it,
 * and the two marking functions turn rows left unfinished into errors. Recording upserts a row and
 * then trims the table, while the listings assemble SQL from fixed words and bind the caller's
 * values in the order of their placeholders. The functions taking a Pool do the work and block;
 * the awaitable overloads of the same names hand that work to on_blocking_pool. The table is the
 * only state they share.
 */
#include "src/storage/task_history.hpp"

#include "framework/log/log.hpp"
#include "platform/ascii.hpp"
#include "src/records/log_targets.hpp"
#include "src/records/white_space.hpp"
#include "src/storage/db.hpp"
#include "src/storage/record_rows.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace ombrix::storage {

namespace {

// Must name only columns that the create statement makes. A name found here but not there would
// make a freshly created table count as foreign on the next start, and its rows would be moved
// aside.
constexpr std::string_view history_table_columns[] = { "id", "task_type", "status", "input_path", "output_path", "created_at",
    "finished_at", "error_message", "task_data", "command_line" };

}

std::string_view task_history_create_statement()
{
    return R"(CREATE TABLE IF NOT EXISTS "task_history" ( "id" text NOT NULL PRIMARY KEY, "task_type" text NOT NULL, "status" text NOT NULL, "input_path" text NOT NULL, "output_path" text, "created_at" integer NOT NULL, "finished_at" integer NOT NULL, "error_message" text, "task_data" text NOT NULL, "command_line" text ))";
}

Result<void> init_task_history(Pool& pool, Clock const& clock)
{
    // The version is read from the meta table, so that table has to exist first.
    TRY_VOID(ensure_meta_table(pool));
    auto const version = TRY(get_table_version(pool, task_history_version_key));
    if (version < task_history_version) {
        TRY_VOID(pool.execute("DROP TABLE IF EXISTS task_history"));
    } else {
        // The columns decide, not the recorded version: a later version's table that still
        // has all of ours keeps its rows (after a downgrade the history stays), while one
        // missing any of them would leave every query failing, even when an earlier start
        // has written our version over its own.
        auto const columns = TRY(pragma_column_names(pool, R"(PRAGMA table_info("task_history"))"));
        // An empty column list means there is no table yet, which leaves nothing to move aside.
        // Extra columns do not matter; one of ours missing is enough.
        bool const foreign = !columns.empty()
            && std::ranges::any_of(history_table_columns, [&](std::string_view column) { return std::ranges::find(columns, column) == columns.end(); });
        if (foreign)
            TRY_VOID(move_aside_and_create(pool, "task_history", task_history_create_statement(), clock()));
    }
    // Covers the paths that leave no table: a first start and the drop above. After a move aside,
    // or with a table that was kept, IF NOT EXISTS makes it do nothing.
    TRY_VOID(pool.execute(task_history_create_statement()));
    return set_table_version(pool, task_history_version_key, task_history_version);
}

Result<std::uint64_t> mark_stale_tasks_interrupted(Pool& pool, std::int64_t max_age_ms, std::int64_t now)
{
    // The age limit is exclusive. With now 1,000,000 and max_age_ms 60,000 the bound is 940,000: a
    // row created at 939,999 is marked, one created at 940,000 is left alone.
    return pool.execute("UPDATE task_history SET status = 'error', error_message = 'Task interrupted', finished_at = ?1 "
                        "WHERE status IN ('processing', 'idle') AND created_at < ?2",
        now, now - max_age_ms);
}

Result<std::uint64_t> mark_cut_short_tasks(Pool& pool)
{
    // finished_at stays the start the row was written with: when the run ended is not known,
    // and the time of this start would show a run of days.
    return pool.execute("UPDATE task_history SET status = 'error', error_message = ?1 "
                        "WHERE status = 'processing' AND command_line IS NOT NULL",
        std::string(task_cut_short_message));
}

}

namespace ombrix::storage {

namespace {

// Keeps the 2000 rows with the latest finished_at and deletes the rest; with 2000 or fewer nothing
// goes. The row just recorded has no special standing: if its finished_at is older than that of
// 2000 others, it is deleted at once. The limit is written out here, so a change to
// task_history_keep has to be made here as well.
constexpr std::string_view trim_statement = "DELETE FROM task_history\n"
                                            "WHERE id NOT IN (\n"
                                            "    SELECT id\n"
                                            "    FROM task_history\n"
                                            "    ORDER BY finished_at DESC\n"
                                            "    LIMIT 2000\n"
                                            ")";

// The listings leave out task_data and command_line, so these columns are not fetched for each
// page.
constexpr std::string_view history_columns = "id, task_type, status, input_path, output_path, created_at, finished_at, error_message";

// Returns one of two fixed words, which is why the result may be put into the SQL text directly. "
// Asc " gives ASC; a missing or unknown word gives DESC, newest first when sorting by time.
std::string_view direction(std::optional<std::string> const& sort_order)
{
    if (sort_order && platform::ascii_lower(records::trim_white_space(*sort_order)) == "asc")
        return "ASC";
    return "DESC";
}

std::optional<std::string> sort_word(std::optional<std::string> const& sort_by)
{
    if (!sort_by)
        return std::nullopt;
    return platform::ascii_lower(records::trim_white_space(*sort_by));
}

// Turns " cat " into "%cat%", a match anywhere in the path. A keyword of white space alone counts
// as no keyword; otherwise it would become "%%" and drop rows whose paths are all null from a
// filter nobody asked for.
std::optional<std::string> keyword_pattern(std::optional<std::string> const& keyword)
{
    if (!keyword)
        return std::nullopt;
    auto trimmed = records::trim_white_space(*keyword);
    if (trimmed.empty())
        return std::nullopt;
    return fmt::format("%{}%", trimmed);
}

// Every value from the caller is a bound parameter; the SQL text holds only our own words.
template<typename Item>
Result<std::vector<Item>> run_listing(Pool& pool, std::string const& sql, std::vector<Param> const& params)
{
    auto connection = TRY(pool.acquire());
    auto statement = TRY(connection->query(sql));
    // Values are bound by position, so params must hold them in the order in which the question
    // marks stand in sql.
    TRY_VOID(statement.bind_all(params));
    return statement.fetch_all([](Row const& row) { return read_row<Item>(row); });
}

}

Result<void> record_task_history(Pool& pool, records::TaskHistoryItem const& row)
{
    // The values must come in the order of the ten columns named in the INSERT, since ?1 to ?10
    // are filled by position.
    auto params = row_params(row);
    {
        // The block ends the statement and gives up the connection before the trim asks the pool
        // for one, so a single call does not hold two.
        auto connection = TRY(pool.acquire());
        auto statement = TRY(connection->query(
            "INSERT INTO task_history (id, task_type, status, input_path, output_path, created_at, finished_at, "
            "error_message, task_data, command_line) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
            "ON CONFLICT(id) DO UPDATE SET task_type = excluded.task_type, status = excluded.status, "
            "input_path = excluded.input_path, output_path = excluded.output_path, created_at = excluded.created_at, "
            "finished_at = excluded.finished_at, error_message = excluded.error_message, task_data = excluded.task_data, "
            "command_line = excluded.command_line"));
        TRY_VOID(statement.bind_all(params));
        TRY(statement.execute());
    }
    // Runs as a separate statement after the upsert. If it fails the caller gets an error although
    // the row is already stored.
    TRY(pool.execute(trim_statement));
    return {};
}

Result<std::vector<records::TaskHistoryItem>> list_task_history(Pool& pool, HistoryQuery const& query)
{
    std::vector<std::string> conditions;
    std::vector<Param> params;
    std::string type_pattern;
    if (query.task_type) {
        // These two words stand for a family of types: "convert" becomes "convert-%" and matches
        // "convert-" followed by anything, but not "convert" alone. Other types must match
        // exactly.
        if (*query.task_type == "convert" || *query.task_type == "compress") {
            type_pattern = *query.task_type + "-%";
            conditions.emplace_back("task_type LIKE ?");
            params.emplace_back(type_pattern);
        } else {
            conditions.emplace_back("task_type = ?");
            params.emplace_back(*query.task_type);
        }
    }
    auto pattern = keyword_pattern(query.keyword);
    if (pattern) {
        // The parentheses are needed because AND binds tighter than OR: without them a match on
        // output_path would get past the type filter. The pattern is pushed twice, once for each
        // question mark.
        conditions.emplace_back("(input_path LIKE ? OR output_path LIKE ?)");
        params.emplace_back(*pattern);
        params.emplace_back(*pattern);
    }
    auto word = sort_word(query.sort_by);
    bool by_name = word == "name" || word == "output_name";
    auto dir = direction(query.sort_order);
    std::string sql = fmt::format("SELECT {} FROM task_history", history_columns);
    // With type "convert" and keyword "cat" this gives WHERE task_type LIKE ? AND (input_path LIKE
    // ? OR output_path LIKE ?), and params holds "convert-%", "%cat%", "%cat%" before the limit
    // and offset.
    for (std::size_t i = 0; i < conditions.size(); ++i)
        sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
    // The id settles ties in created_at or output_path. Without it rows with equal values could
    // change places between two queries, and paging by OFFSET could repeat or skip them.
    sql += fmt::format(" ORDER BY {} {}, id {} LIMIT ? OFFSET ?", by_name ? "output_path" : "created_at", dir, dir);
    params.emplace_back(static_cast<std::int64_t>(query.limit));
    params.emplace_back(static_cast<std::int64_t>(query.offset));
    return run_listing<records::TaskHistoryItem>(pool, sql, params);
}

Result<std::vector<records::MyFileItem>> list_my_files(Pool& pool, HistoryQuery const& query)
{
    // The status is the first placeholder in the text, so it has to be the first value.
    std::vector<Param> params { Param("finished") };
    std::string sql = fmt::format("SELECT {} FROM task_history WHERE status = ? AND output_path IS NOT NULL", history_columns);
    auto pattern = keyword_pattern(query.keyword);
    if (pattern) {
        // Starts with AND, not WHERE, because the status condition is already in place.
        sql += " AND (input_path LIKE ? OR output_path LIKE ?)";
        params.emplace_back(*pattern);
        params.emplace_back(*pattern);
    }
    auto dir = direction(query.sort_order);
    // Only "name" sorts by path here; "output_name", which list_task_history also accepts, falls
    // to the order by time. Several tasks may share an output path, so input_path and then id
    // decide between them.
    if (sort_word(query.sort_by) == "name")
        sql += fmt::format(" ORDER BY output_path {0}, input_path {0}, id {0}", dir);
    else
        sql += fmt::format(" ORDER BY created_at {0}, id {0}", dir);
    sql += " LIMIT ? OFFSET ?";
    params.emplace_back(static_cast<std::int64_t>(query.limit));
    params.emplace_back(static_cast<std::int64_t>(query.offset));
    return run_listing<records::MyFileItem>(pool, sql, params);
}

Result<void> delete_task_history_row(Pool& pool, std::string const& id)
{
    // An id that has no row deletes nothing and still succeeds.
    TRY(pool.execute("DELETE FROM task_history WHERE id = ?1", id));
    return {};
}

Result<void> clear_task_history_rows(Pool& pool, std::optional<std::string> const& task_type)
{
    // The type is compared whole, with no family matching as in list_task_history. No type at all
    // empties the table.
    if (task_type)
        TRY(pool.execute("DELETE FROM task_history WHERE task_type = ?1", *task_type));
    else
        TRY(pool.execute("DELETE FROM task_history"));
    return {};
}

asio::awaitable<Result<void>> record_task_history(records::TaskHistoryItem row)
{
    auto id = row.id;
    // Many runs that end together write at once: one that meets the others' locks for longer
    // than the busy timeout tries again, a few times, rather than lose its row. The write is
    // an upsert and the trim keeps a count, so a second try changes nothing a first one made.
    auto recorded = co_await on_blocking_pool("record_task_history", record_task_history, row);
    // At most four attempts in all, and only for Code::unavailable; other errors end the loop at
    // once. The row is passed without a move because a later attempt needs it again.
    for (int again = 0; again < 3 && !recorded && recorded.error().code == Code::unavailable; ++again)
        recorded = co_await on_blocking_pool("record_task_history", record_task_history, row);
    if (!recorded)
        log::error(records::app_log_target, "the history row of task {} was not written: {}", id, recorded.error().message);
    co_return recorded;
}

// A failed listing would otherwise show as an empty history; the caller answers with the error.
asio::awaitable<Result<std::vector<records::TaskHistoryItem>>> list_task_history(HistoryQuery query)
{
    auto rows = co_await on_blocking_pool("list_task_history", list_task_history, std::move(query));
    if (!rows)
        log::error(records::app_log_target, "the task history could not be read: {}", rows.error().message);
    co_return rows;
}

asio::awaitable<Result<std::vector<records::MyFileItem>>> list_my_files(HistoryQuery query)
{
    auto rows = co_await on_blocking_pool("list_my_files", list_my_files, std::move(query));
    if (!rows)
        log::error(records::app_log_target, "the produced files could not be read: {}", rows.error().message);
    co_return rows;
}

asio::awaitable<Result<void>> delete_task_history_row(std::string id)
{
    // Returns the awaitable itself instead of awaiting it, so a failure is not logged here and
    // reaches the caller only as the result.
    return on_blocking_pool("delete_task_history_row", delete_task_history_row, std::move(id));
}

asio::awaitable<Result<void>> clear_task_history_rows(std::optional<std::string> task_type)
{
    return on_blocking_pool("clear_task_history_rows", clear_task_history_rows, std::move(task_type));
}

}
