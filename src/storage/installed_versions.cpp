/*
 * Keeps the ffmpeg_versions rows of installed builds: lists them, refreshes a 'System' one,
 * deletes one or puts it back to not downloaded. Each function runs one statement on the caller's
 * pool, and a failure goes back as the Result's error.
 */
#include "src/storage/installed_versions.hpp"
#include "src/storage/record_rows.hpp"

namespace ombrix::storage {

Result<std::vector<records::FfmpegVersion>> list_installed_ffmpeg_versions(Pool& pool)
{
    // version_order is not built into SQLite, so the connection must have it registered or the
    // statement fails. It only settles ties in both is_active and updated_at.
    auto query = TRY(pool.query("SELECT row_key, source, os, version, published_at, download_url, arch, updated_at, "
                                "download_state, installed, is_active, local_path FROM ffmpeg_versions "
                                "WHERE installed = 1 ORDER BY is_active DESC, updated_at DESC, version COLLATE version_order DESC"));
    return query.fetch_all(read_row<records::FfmpegVersion>);
}

Result<void> upsert_system_ffmpeg_row(Pool& pool, SystemRowValues const& values)
{
    // The final 0 counts for a new row only: a row with is_active 1 keeps it when probed again, as
    // DO UPDATE leaves that column out.
    TRY(pool.execute("INSERT INTO ffmpeg_versions (row_key, source, os, version, published_at, download_url, arch, "
                     "local_path, updated_at, download_state, installed, is_active) "
                     "VALUES (?1, 'System', ?2, ?3, NULL, NULL, ?4, ?5, ?6, 'downloaded', 1, 0) "
                     "ON CONFLICT(row_key) DO UPDATE SET source = excluded.source, os = excluded.os, "
                     "version = excluded.version, arch = excluded.arch, local_path = excluded.local_path, "
                     "updated_at = excluded.updated_at, download_state = 'downloaded', installed = 1",
        values.row_key, values.os, values.version, values.arch, values.local_path, values.updated_at));
    return {};
}

Result<void> delete_ffmpeg_version_row(Pool& pool, std::string_view row_key)
{
    // A key with no row is a success here, unlike in the reset.
    TRY(pool.execute("DELETE FROM ffmpeg_versions WHERE row_key = ?1", row_key));
    return {};
}

Result<void> reset_ffmpeg_version_row(Pool& pool, std::string_view row_key, Clock const& clock)
{
    auto const changed = TRY(pool.execute("UPDATE ffmpeg_versions SET installed = 0, is_active = 0, "
                                          "download_state = 'not_downloaded', updated_at = ?1 WHERE row_key = ?2",
        clock(), row_key));
    // SQLite counts a matched row even when its values stay the same, so 0 means that no row has
    // this key.
    if (changed == 0)
        return make_error(Code::not_found, "ffmpeg version not found");
    return {};
}

}
