/*
 * Keeps the build catalogue in ffmpeg_versions in step with a fetched list and reads it back in
 * pages. A write upserts each entry, gathers the row keys it wrote, and hands them to the prune
 * inside the same transaction, so the upserts must come first. A listing builds one set of
 * conditions and bound values and runs it twice, once for the page and once for the total. The
 * asynchronous overloads run the same work through on_blocking_pool.
 */
#include "src/storage/ffmpeg_catalogue.hpp"

#include "platform/time.hpp"
#include "src/records/white_space.hpp"
#include "src/storage/db.hpp"
#include "src/storage/record_rows.hpp"

#include <fmt/format.h>
#include <unordered_set>

namespace ombrix::storage {

namespace {

// local_path, download_state, installed and is_active get their starting values on insert only.
// The conflict branch leaves them out, so refreshing a build that is already downloaded keeps its
// file and flags.
constexpr std::string_view upsert_sql
    = "INSERT INTO ffmpeg_versions (row_key, source, os, version, published_at, download_url, arch, local_path, updated_at, "
      "download_state, installed, is_active, url_origin) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, 'not_downloaded', 0, 0, ?9) "
      "ON CONFLICT(row_key) DO UPDATE SET source = excluded.source, os = excluded.os, version = excluded.version, "
      "published_at = excluded.published_at, download_url = excluded.download_url, arch = excluded.arch, "
      "updated_at = excluded.updated_at, url_origin = excluded.url_origin";

// Ends in WHERE 1=1 so that each condition can be appended as " AND ..." whether or not another
// came before it.
constexpr std::string_view row_columns = "SELECT row_key, source, os, version, published_at, download_url, arch, local_path, "
                                         "updated_at, download_state, installed, is_active FROM ffmpeg_versions WHERE 1=1";

// The stored side of the architecture comparison, by the same table as normalize_arch.
constexpr std::string_view stored_arch
    = "CASE lower(arch) WHEN 'amd64' THEN 'x86_64' WHEN 'x64' THEN 'x86_64' WHEN 'aarch64' THEN 'arm64' ELSE lower(arch) END";

constexpr std::uint64_t max_page = 200;

// Absent and blank filters both come back as none, so neither adds a condition. The view points
// into the caller's text, which must outlive its use as a parameter.
std::optional<std::string_view> given(std::optional<std::string> const& text)
{
    if (!text)
        return std::nullopt;
    auto const trimmed = records::trim_white_space(*text);
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

}

namespace {

// Builds one placeholder per key: two keys give NOT IN (?, ?) with three values bound, the system
// row's key first. The keys must not be empty, because an empty list excludes nothing and each row
// without local state would go.
Result<std::uint64_t> prune_ffmpeg_versions(Connection& connection, std::unordered_set<std::string> const& keys)
{
    std::string sql = "DELETE FROM ffmpeg_versions WHERE row_key != ? AND row_key NOT IN (";
    std::vector<Param> params;
    params.reserve(keys.size() + 1);
    params.emplace_back(records::system_ffmpeg_row_key);
    bool first = true;
    for (auto const& key : keys) {
        sql += first ? "?" : ", ?";
        first = false;
        params.emplace_back(key);
    }
    // These conditions keep rows that stand for something local, even when the catalogue has
    // dropped the build.
    sql += ") AND installed = 0 AND is_active = 0 AND download_state NOT IN ('downloaded', 'downloading')";
    auto statement = TRY(connection.prepare(sql));
    TRY_VOID(statement.bind_all(params));
    return statement.execute();
}

}

Result<CatalogueWrite> write_ffmpeg_catalogue(Pool& pool, std::vector<records::FfmpegSourceEntry> entries, std::int64_t now)
{
    CatalogueWrite write { .fetched = entries.size() };
    // Stopping here also keeps an empty key set from reaching the prune.
    if (entries.empty())
        return write;
    // One commit for the whole list: a commit per row costs a disk sync each, seconds for a
    // large catalogue while the window waits; and a failure half-way leaves no half list.
    auto transaction = TRY(pool.begin());
    std::unordered_set<std::string> written;
    written.reserve(entries.size());
    for (auto const& entry : entries) {
        auto key = records::ffmpeg_source_row_key(entry);
        // Inserts and updates both count, so two entries with the same key add 2 to updated, leave
        // one row holding the later entry's values, and put one key in the set.
        write.updated += TRY(transaction.execute(upsert_sql, key, entry.source, entry.os, entry.version, entry.published_at,
            entry.download_url, entry.arch, now, entry.url_origin));
        // The key is moved only after the upsert that binds it has run.
        written.insert(std::move(key));
    }
    // Runs on the transaction's own connection, so it sees the upserts and is undone with them if
    // it fails.
    write.removed = TRY(prune_ffmpeg_versions(transaction.connection(), written));
    TRY_VOID(transaction.commit());
    return write;
}

Result<bool> has_catalogue_rows(Pool& pool)
{
    auto query = TRY(pool.query("SELECT 1 FROM ffmpeg_versions WHERE row_key != ?1 LIMIT 1", records::system_ffmpeg_row_key));
    auto const found = TRY(query.fetch_optional([](Row const&) { return true; }));
    return found.has_value();
}

std::uint64_t clamp_page_limit(std::uint64_t limit)
{
    return std::clamp<std::uint64_t>(limit, 1, max_page);
}

Result<records::FfmpegVersionPage> list_ffmpeg_versions_page(Pool& pool, VersionListing const& listing)
{
    auto const limit = clamp_page_limit(listing.limit);
    std::string conditions;
    std::vector<Param> params;
    // Params point into these; they live until both statements have run.
    std::string arch;
    std::string pattern;
    if (auto const os = given(listing.os)) {
        conditions += " AND os = ?";
        params.emplace_back(*os);
    }
    if (auto const wanted = given(listing.arch)) {
        // Both sides are folded to one spelling, so a filter of amd64 finds a row stored as x64:
        // each becomes x86_64. A row whose arch is NULL compares as NULL and drops out once this
        // filter is given.
        arch = records::normalize_arch(*wanted);
        conditions += fmt::format(" AND {} = ?", stored_arch);
        params.emplace_back(arch);
    }
    if (auto const keyword = given(listing.keyword)) {
        // The keyword goes in unescaped, so % and _ inside it act as LIKE wildcards. A keyword of
        // 6.1 becomes %6.1%, bound once for each of the three columns.
        pattern = fmt::format("%{}%", *keyword);
        conditions += " AND (version LIKE ? OR source LIKE ? OR IFNULL(download_url, '') LIKE ?)";
        for (int i = 0; i < 3; ++i)
            params.emplace_back(pattern);
    }

    // The count must not see the limit and offset, so they go into a copy, in the order of their
    // placeholders.
    auto row_params = params;
    row_params.emplace_back(static_cast<std::int64_t>(limit));
    // SQLite takes a signed offset and reads a negative one as 0, so a larger value is capped
    // rather than cast into a negative that would return the first page.
    row_params.emplace_back(static_cast<std::int64_t>(std::min<std::uint64_t>(listing.offset, INT64_MAX)));
    // Rows of one catalogue write share the same updated_at, so the version decides their order.
    // version_order is not built into SQLite and has to be registered on the connection that runs
    // this.
    std::string const row_sql = fmt::format("{}{} ORDER BY updated_at DESC, version COLLATE version_order DESC LIMIT ? OFFSET ?", row_columns, conditions);
    std::string const count_sql = fmt::format("SELECT COUNT(*) AS total FROM ffmpeg_versions WHERE 1=1{}", conditions);

    std::vector<records::FfmpegVersion> list;
    {
        // The block ends this connection's use before the count acquires one, so the listing holds
        // one at a time.
        auto connection = TRY(pool.acquire());
        auto statement = TRY(connection->prepare(row_sql));
        TRY_VOID(statement.bind_all(row_params));
        list = TRY(statement.fetch_all(read_row<records::FfmpegVersion>));
    }
    std::uint64_t total = 0;
    {
        auto connection = TRY(pool.acquire());
        auto statement = TRY(connection->prepare(count_sql));
        TRY_VOID(statement.bind_all(params));
        auto const count = TRY(statement.fetch_optional([](Row const& row) -> std::int64_t {
            // The total is found by name; a missing or non-integer column counts as 0.
            auto const index = row.index_of("total");
            if (!index || row.type(*index) != ColumnType::Integer)
                return 0;
            return row.int64(*index);
        }));
        total = count && *count > 0 ? static_cast<std::uint64_t>(*count) : 0;
    }
    // Taken before the list is moved out below. With offset 40, 20 rows and a total of 65 it is 60
    // and there is more; the next page brings 5 rows, reaches 65 and ends the listing.
    auto const next_offset = listing.offset + list.size();
    return records::FfmpegVersionPage {
        .list = std::move(list),
        .total = total,
        .has_more = next_offset < total,
        .next_offset = next_offset,
    };
}

asio::awaitable<Result<CatalogueWrite>> write_ffmpeg_catalogue(std::vector<records::FfmpegSourceEntry> entries)
{
    // The time is read when the call runs.
    auto call = [](Pool& pool, std::vector<records::FfmpegSourceEntry>&& entries) {
        return write_ffmpeg_catalogue(pool, std::move(entries), now_ms());
    };
    return on_blocking_pool("write_ffmpeg_catalogue", call, std::move(entries));
}

asio::awaitable<Result<bool>> has_catalogue_rows()
{
    return on_blocking_pool("has_catalogue_rows", [](Pool& pool) { return has_catalogue_rows(pool); });
}

asio::awaitable<Result<records::FfmpegVersionPage>> list_ffmpeg_versions_page(VersionListing listing)
{
    return on_blocking_pool("list_ffmpeg_versions_page", list_ffmpeg_versions_page, std::move(listing));
}

}
