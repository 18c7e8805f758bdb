/*
 * Carries favourites between the local table and a sync server: lists rows waiting to be pushed,
 * settles them from acks, merges remote rows and stores the cursor. sync_state drives the push
 * side: a pending row stays listed until an ack that matches it, or a winning remote row, sets it
 * to 'synced'. Conflicts are decided by updated_at first and server_version second. Each batch of
 * acks or remote rows runs in one transaction, and an error returns before the commit. The
 * awaitable twins at the end run the same functions on the blocking pool.
 */
#include "src/storage/favorite_sync.hpp"

#include "src/records/white_space.hpp"
#include "src/storage/db.hpp"
#include "src/storage/favorite_commands.hpp"
#include "src/storage/record_rows.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

namespace ombrix::storage {

namespace {

// SQLite evaluates every SET expression against the row as it was, so `unchanged` holds
// for all of them alike. Without a pushed state (?6 NULL) the ack applies as it stands.
constexpr std::string_view ack_statement
    = "UPDATE favorite_commands SET\n"
      "sync_state = CASE WHEN ?6 IS NULL OR (updated_at IS ?6 AND sync_state IS ?7) THEN 'synced' ELSE sync_state END,\n"
      "server_version = COALESCE(?2, server_version),\n"
      "updated_at = CASE WHEN ?6 IS NULL OR (updated_at IS ?6 AND sync_state IS ?7) THEN COALESCE(?3, updated_at) ELSE updated_at END,\n"
      "deleted_at = CASE WHEN ?6 IS NULL OR (updated_at IS ?6 AND sync_state IS ?7) THEN COALESCE(?4, deleted_at) ELSE deleted_at END,\n"
      "updated_by_device_id = CASE WHEN ?6 IS NULL OR (updated_at IS ?6 AND sync_state IS ?7) "
      "THEN COALESCE(?5, updated_by_device_id) ELSE updated_by_device_id END\n"
      "WHERE id = ?1";

// Replaces the whole row, so a remote item that gets this far also overrides a pending local edit,
// and 'synced' keeps it from being pushed back. Unlike the ack, it copies NULLs too: a NULL
// deleted_at brings a deleted favourite back.
constexpr std::string_view remote_write_statement
    = "INSERT INTO favorite_commands (\n"
      "id, title, description, command, created_at, updated_at, deleted_at, sync_state, server_version, updated_by_device_id\n"
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'synced', ?8, ?9)\n"
      "ON CONFLICT(id) DO UPDATE SET\n"
      "title = excluded.title,\n"
      "description = excluded.description,\n"
      "command = excluded.command,\n"
      "created_at = excluded.created_at,\n"
      "updated_at = excluded.updated_at,\n"
      "deleted_at = excluded.deleted_at,\n"
      "sync_state = 'synced',\n"
      "server_version = excluded.server_version,\n"
      "updated_by_device_id = excluded.updated_by_device_id";

// SQLite columns can hold NULL or another type than the declared one. Such a value reads as 0, so
// a row without a server version compares as version 0.
std::int64_t integer_or_zero(Row const& row, int index)
{
    return row.type(index) == ColumnType::Integer ? row.int64(index) : 0;
}

// A missing key and a value that is not text both give an empty optional; an error is kept for a
// query that fails.
Result<std::optional<std::string>> meta_value(Pool& pool, std::string_view key)
{
    auto query = TRY(pool.query("SELECT value FROM favorite_sync_meta WHERE key = ?1", key));
    // Two optionals are nested here: the outer one is empty when there is no row, the inner one
    // when the value is not text.
    auto row = TRY(query.fetch_optional([](Row const& row) {
        return row.type(0) == ColumnType::Text ? std::optional<std::string>(std::string(row.text(0))) : std::nullopt;
    }));
    if (!row)
        return std::optional<std::string> {};
    return *row;
}

}

// Accepts an optional sign and decimal digits with nothing around them: "+5" gives 5 and "-5"
// gives -5, while "", "12x" and " 7" give nothing.
std::optional<std::int64_t> parse_cursor_text(std::string_view text)
{
    // from_chars reads a minus sign but not a plus sign.
    bool const plus = text.starts_with('+');
    if (plus)
        text.remove_prefix(1);
    // The minus is dropped for the digit check alone; from_chars still reads it from text. Testing
    // plus first refuses "+-5", whose remainder "-5" would otherwise parse.
    auto const digits = !plus && text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The digits are already checked, so what fails here is a number outside the 64-bit range,
    // such as 9223372036854775808.
    if (error != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Oldest change first. There is no offset: rows leave the list as they are marked synced, so
// asking again gives the next ones. Soft-deleted rows are included, as their deletion has to be
// pushed. The limit is held between 1 and 1000.
Result<std::vector<records::FavoriteCommandItem>> list_pending_favorites(Pool& pool, std::uint64_t limit)
{
    auto query = TRY(pool.query("SELECT id, title, description, command, created_at, updated_at, deleted_at, sync_state, "
                                "server_version, updated_by_device_id\n"
                                "FROM favorite_commands\n"
                                "WHERE sync_state IN ('pending_upsert', 'pending_delete')\n"
                                "ORDER BY updated_at ASC, id ASC\n"
                                "LIMIT ?1",
        static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, 1000))));
    return query.fetch_all([](Row const& row) { return read_row<records::FavoriteCommandItem>(row); });
}

// A row edited while its push was under way stays pending. Say it was pushed with updated_at 100
// and is now at 120: an ack with server_version 7 stores the 7 but leaves the state and times
// alone, so the next push carries the edit on the new base version. Such a row is still updated,
// because WHERE tests just the id.
Result<std::uint64_t> mark_favorites_synced(Pool& pool, std::vector<records::FavoriteCommandSyncAck> const& acks)
{
    if (acks.empty())
        return 0;
    auto transaction = TRY(pool.begin());
    std::uint64_t total = 0;
    for (auto const& ack : acks) {
        // A pushed state is the pair; half of one cannot tell a changed row from an unchanged one.
        bool const pushed = ack.pushed_updated_at && ack.pushed_sync_state;
        total += TRY(transaction.execute(ack_statement, ack.id, ack.server_version, ack.updated_at, ack.deleted_at,
            ack.updated_by_device_id, pushed ? ack.pushed_updated_at : std::nullopt,
            pushed ? ack.pushed_sync_state : std::nullopt));
    }
    TRY_VOID(transaction.commit());
    return total;
}

// Merges a page of remote rows, the later change winning, and returns how many were written.
// Skipped items, losing items and those that change just the local server_version are not counted.
Result<std::uint64_t> apply_remote_favorites(Pool& pool, std::vector<records::FavoriteCommandItem> const& items)
{
    if (items.empty())
        return 0;
    auto transaction = TRY(pool.begin());
    std::uint64_t applied = 0;
    for (auto const& item : items) {
        // An empty id would become a row that no page can address and no push can name. A
        // command past the bound is not stored: cut, it would be another command. Titles and
        // descriptions past theirs are cut.
        if (records::is_blank(item.id) || utf16_length(item.command) > favorite_command_max)
            continue;
        struct Local {
            std::int64_t time;
            std::int64_t version;
            bool pending;
        };
        std::optional<Local> local;
        {
            // The inner block ends the query before the same row is written below.
            auto read = TRY(transaction.query(
                "SELECT updated_at, server_version, sync_state\nFROM favorite_commands\nWHERE id = ?1", item.id));
            // No row leaves local empty, and the item is then inserted without any comparison.
            local = TRY(read.fetch_optional([](Row const& row) {
                return Local { integer_or_zero(row, 0), integer_or_zero(row, 1),
                    row.type(2) == ColumnType::Text && row.text(2).starts_with("pending_") };
            }));
        }
        if (local) {
            auto const remote_version = item.server_version.value_or(0);
            // On equal times the higher version wins, and a full tie goes to the remote row, so
            // receiving the same item twice is harmless. With a pending local row at time 100 and
            // version 3, a remote (100, 3) replaces it, (100, 2) changes nothing, and (90, 5)
            // loses but raises the local version to 5.
            bool const wins = item.updated_at > local->time || (item.updated_at == local->time && remote_version >= local->version);
            if (!wins) {
                // A newer local change that the server refused for its stale base version
                // would be refused on every push: it is based on the server's version now.
                if (local->pending && remote_version > local->version)
                    TRY(transaction.execute("UPDATE favorite_commands SET server_version = ?2 WHERE id = ?1", item.id, remote_version));
                continue;
            }
        }
        // A missing description stays NULL rather than becoming empty text. The view points into
        // item, which outlives the statement.
        auto const description = item.description
            ? std::optional<std::string_view>(utf16_prefix(*item.description, favorite_description_max))
            : std::nullopt;
        TRY(transaction.execute(remote_write_statement, item.id, utf16_prefix(item.title, favorite_title_max), description,
            item.command, item.created_at, item.updated_at, item.deleted_at, item.server_version, item.updated_by_device_id));
        ++applied;
    }
    TRY_VOID(transaction.commit());
    return applied;
}

// Returns 0, the start, when the stored cursor belongs to another account or names none, so one
// account does not continue from another's position: 42 saved for "a" reads as 0 for "b". Without
// an account the owner is not checked. A missing or unreadable cursor is 0 as well.
Result<std::int64_t> favorite_sync_cursor(Pool& pool, std::optional<std::string> const& account)
{
    if (account) {
        auto const owner = TRY(meta_value(pool, favorite_cursor_account_key));
        if (owner != account)
            return 0;
    }
    auto const text = TRY(meta_value(pool, favorite_cursor_key));
    return parse_cursor_text(text.value_or("0")).value_or(0);
}

Result<void> set_favorite_sync_cursor(Pool& pool, std::int64_t cursor, std::optional<std::string> const& account)
{
    constexpr std::string_view upsert = "INSERT INTO favorite_sync_meta(key, value)\n"
                                        "VALUES(?1, ?2)\n"
                                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
    // Cursor and owner are committed together; otherwise a failure between the two writes could
    // leave one account's cursor under another's name.
    auto transaction = TRY(pool.begin());
    TRY(transaction.execute(upsert, favorite_cursor_key, fmt::format("{}", cursor)));
    // Without an account the stored owner stays as it was.
    if (account)
        TRY(transaction.execute(upsert, favorite_cursor_account_key, *account));
    return transaction.commit();
}

asio::awaitable<Result<std::vector<records::FavoriteCommandItem>>> list_pending_favorites(std::uint64_t limit)
{
    return on_blocking_pool("list_pending_favorites", list_pending_favorites, std::move(limit));
}

asio::awaitable<Result<std::uint64_t>> mark_favorites_synced(std::vector<records::FavoriteCommandSyncAck> acks)
{
    // The list is moved into the coroutine and then into the task, which keeps it alive while the
    // blocking function reads it by reference.
    return on_blocking_pool("mark_favorites_synced", mark_favorites_synced, std::move(acks));
}

asio::awaitable<Result<std::uint64_t>> apply_remote_favorites(std::vector<records::FavoriteCommandItem> items)
{
    return on_blocking_pool("apply_remote_favorites", apply_remote_favorites, std::move(items));
}

asio::awaitable<Result<std::int64_t>> favorite_sync_cursor(std::optional<std::string> account)
{
    return on_blocking_pool("favorite_sync_cursor", favorite_sync_cursor, std::move(account));
}

asio::awaitable<Result<void>> set_favorite_sync_cursor(std::int64_t cursor, std::optional<std::string> account)
{
    return on_blocking_pool("set_favorite_sync_cursor", set_favorite_sync_cursor, std::move(cursor), std::move(account));
}

}
