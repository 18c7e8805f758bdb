/*
 * Prepares the ffmpeg_versions table at start and records a finished build download. The table's
 * shape is checked and, if need be, replaced inside one write transaction; columns that can be
 * added in place and rows left downloading are handled only after it commits.
 */
#include "src/storage/ffmpeg_versions.hpp"

#include "platform/time.hpp"
#include "src/storage/db.hpp"
#include "src/storage/migrations.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace ombrix::storage {

namespace {

// Shared by the first creation and the rebuild, so both give the same table. url_origin is not
// among the required columns, so a table lacking only that is kept with its rows.
constexpr std::string_view columns = "( row_key TEXT PRIMARY KEY NOT NULL, source TEXT NOT NULL, os TEXT NOT NULL, "
                                     "version TEXT NOT NULL, published_at TEXT, download_url TEXT, arch TEXT, local_path TEXT, "
                                     "updated_at INTEGER NOT NULL, download_state TEXT NOT NULL DEFAULT 'not_downloaded', "
                                     "installed INTEGER NOT NULL DEFAULT 0, is_active INTEGER NOT NULL DEFAULT 0, url_origin TEXT );";

}

Result<void> init_ffmpeg_versions(Pool& pool, Clock const& clock)
{
    {
        // The look and the rebuild are one, under the write lock: a start beside this one
        // would otherwise move aside the table this one has just made and filled.
        auto transaction = TRY(pool.begin(TransactionMode::Immediate));
        // Creating first means the check below has a table to look at; a new one passes it.
        TRY_VOID(transaction.execute(fmt::format("CREATE TABLE IF NOT EXISTS ffmpeg_versions {}", columns)));
        std::vector<std::string> names;
        {
            auto query = TRY(transaction.query("SELECT name FROM pragma_table_info('ffmpeg_versions')"));
            names = TRY(query.fetch_all([](Row const& row) { return std::string(row.text(0)); }));
        }
        // Only names are compared: extra columns and a different order pass, while one missing
        // name, say is_active, forces the rebuild.
        bool const complete = std::ranges::all_of(ffmpeg_versions_required_columns,
            [&](std::string_view column) { return std::ranges::find(names, column) != names.end(); });
        if (!complete) {
            // The rename frees the name for the CREATE that follows and keeps the old rows in the
            // renamed table; none are copied over. A clock reading of 5000 gives
            // ffmpeg_versions_legacy_5000.
            TRY_VOID(transaction.execute(fmt::format("ALTER TABLE ffmpeg_versions RENAME TO ffmpeg_versions_legacy_{}", clock())));
            TRY_VOID(transaction.execute(fmt::format("CREATE TABLE ffmpeg_versions {}", columns)));
        }
        TRY_VOID(transaction.commit());
    }
    // Works through the pool rather than the transaction, so it waits for the commit; until then
    // the write lock would hold off another connection.
    TRY_VOID(add_missing_columns(pool, "ffmpeg_versions"));
    TRY_VOID(pool.execute("UPDATE ffmpeg_versions SET download_state = CASE WHEN installed = 1 THEN 'downloaded' ELSE 'failed' END, "
                          "updated_at = ?1 WHERE download_state = 'downloading'",
        clock()));
    return {};
}

Result<void> mark_ffmpeg_version_downloaded(Pool& pool, std::string_view row_key, std::string_view local_path,
    Clock const& clock)
{
    // Downloading the active build again also makes it inactive, so it has to be activated
    // afterwards. Unlike set_ffmpeg_download_state, this stores the path too.
    auto const changed = TRY(pool.execute("UPDATE ffmpeg_versions SET download_state = 'downloaded', installed = 1, "
                                          "is_active = 0, local_path = ?1, updated_at = ?2 WHERE row_key = ?3",
        local_path, clock(), row_key));
    if (changed == 0)
        return make_error(Code::not_found, "ffmpeg version not found");
    return {};
}

asio::awaitable<Result<void>> mark_ffmpeg_version_downloaded(std::string row_key, std::string local_path)
{
    return on_blocking_pool(
        "mark_ffmpeg_version_downloaded", mark_ffmpeg_version_downloaded, std::move(row_key), std::move(local_path), Clock(now_ms));
}

}
