/*
 * Keeps favourite commands in SQLite: creates and seeds the table, lists it in pages, and adds and
 * soft-deletes rows. A local insert or delete writes its pending sync_state and a fresh updated_at
 * in the same statement as the change, so the row itself is the queue entry that synchronisation
 * reads later. init_favorite_commands has to run first, because the other storage functions expect
 * the table with its full set of columns. The blocking functions take the pool, and their
 * awaitable twins pass them to on_blocking_pool. The UTF-16 helpers measure and cut text by lead
 * bytes.
 */
#include "src/storage/favorite_commands.hpp"

#include "platform/time.hpp"
#include "src/storage/db.hpp"
#include "src/storage/migrations.hpp"
#include "src/storage/record_rows.hpp"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>

namespace ombrix::storage {

namespace {

std::atomic<std::uint64_t> favorite_sequence { 0 };

// Continuation bytes run from 0x80 to 0xBF. The mask keeps the top two bits, which must be 10:
// 0xA9 gives 0x80 and matches, while the lead byte 0xC3 gives 0xC0 and does not.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// A four-byte sequence is a character outside the BMP: two UTF-16 code units.
std::size_t utf16_units(unsigned char lead) { return lead >= 0xF0 && lead <= 0xF7 ? 2 : 1; }

}

// Counts at lead bytes, so the other bytes of a character add nothing: "aé" is three bytes but two
// units.
std::size_t utf16_length(std::string_view text)
{
    std::size_t units = 0;
    for (unsigned char const byte : text)
        if (!is_continuation(byte))
            units += utf16_units(byte);
    return units;
}

// Units are added before the test, so the cut lands on the lead byte of the first character that
// does not fit, and a surrogate pair is not split. With "aé" followed by a four-byte emoji and max
// 3, the count goes 1, 2, 4 and the first three bytes are returned. The result points into text
// and must not outlive its storage.
std::string_view utf16_prefix(std::string_view text, std::size_t max)
{
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const byte = static_cast<unsigned char>(text[i]);
        if (is_continuation(byte))
            continue;
        units += utf16_units(byte);
        if (units > max)
            return text.substr(0, i);
    }
    return text;
}

std::array<BuiltinFavorite, 10> const builtin_favorites { {
    { "提取视频音频", "ffmpeg -hide_banner -i input.mp4 -vn output.mp3" },
    { "视频转换", "ffmpeg -hide_banner -i video.mp4 -qscale 0 video.avi" },
    { "修改视频分辨率", "ffmpeg -i input.mp4 -filter:v scale=1280:720 -c:a copy output.mp4" },
    { "视频压缩", "ffmpeg -i input.mp4 -vf scale=1280:-1 -c:v libx264 -preset veryslow -crf 24 output.mp4" },
    { "音频压缩", "ffmpeg -i input.mp3 -ab 128 output.mp3" },
    { "移除音频流", "ffmpeg -i input.mp4 -an output.mp4" },
    { "提取视频图像", "ffmpeg -i input.mp4 -r 1 -f image2 image-%2d.png" },
    { "裁剪视频", "ffmpeg -i input.mp4 -filter:v \"crop=w:h:x:y\" output.mp4" },
    { "音频增加封面", "ffmpeg -loop 1 -i inputimage.jpg -i inputaudio.mp3 -c:v libx264 -c:a aac -strict experimental -b:a 192k -shortest output.mp4" },
    { "拼接多个视频", "ffmpeg -f concat -safe 0 -i join.txt -c copy output.mp4" },
} };

std::string new_favorite_id()
{
    // Reading and adding are one atomic step, so two threads in millisecond 1000 get, for example,
    // fav-1000-4 and fav-1000-5.
    auto const sequence = favorite_sequence.fetch_add(1);
    return fmt::format("fav-{}-{}", now_ms(), sequence);
}

Result<void> seed_favorite_commands(Pool& pool, std::int64_t now)
{
    std::int64_t index = 0;
    for (auto const& favorite : builtin_favorites) {
        // With now = 1000 the ten rows get 1010 down to 1001. The times must differ: equal ones
        // would leave the order to the id.
        auto const at = now + 10 - index++;
        // Seeded as 'synced', so list_pending_favorites does not offer these rows for pushing.
        TRY_VOID(pool.execute("INSERT INTO favorite_commands ( id, title, description, command, created_at, updated_at, deleted_at, "
                              "sync_state, server_version, updated_by_device_id ) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, 'synced', NULL, NULL)",
            new_favorite_id(), favorite.title, nullptr, favorite.command, at, at));
    }
    return {};
}

Result<void> init_favorite_commands(Pool& pool, Clock const& clock)
{
    TRY_VOID(pool.execute("CREATE TABLE IF NOT EXISTS favorite_commands ( id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL, "
                          "description TEXT, command TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, "
                          "deleted_at INTEGER, sync_state TEXT NOT NULL DEFAULT 'synced', server_version INTEGER, "
                          "updated_by_device_id TEXT );"));
    TRY_VOID(pool.execute("CREATE TABLE IF NOT EXISTS favorite_sync_meta ( key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL );"));
    // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so columns it lacks are added
    // here. This must come before the UPDATE and the seeding, which both name sync_state.
    TRY_VOID(add_missing_columns(pool, "favorite_commands"));
    (void)pool.execute("UPDATE favorite_commands SET sync_state = 'synced' WHERE sync_state IS NULL OR TRIM(sync_state) = ''");

    // A failed count says nothing about emptiness; seeding then could add the built-in
    // commands a second time beside the user's rows, so it is skipped until a later start.
    std::optional<std::int64_t> count;
    {
        // Scoped: a statement still open holds a read lock that would block the seeding
        // wherever readers block writers (an in-memory database).
        auto query = pool.query("SELECT COUNT(1) FROM favorite_commands");
        if (!query)
            return {};
        auto row = query->fetch_optional([](Row const& row) { return row.int64(0); });
        // row tells whether the fetch worked and *row whether it gave a value; count stays empty
        // unless both hold.
        if (row && *row)
            count = **row;
    }
    // An empty optional is unequal to 0, so a failed count returns here just as a filled table
    // does, and the caller sees success.
    if (count != 0)
        return {};
    return seed_favorite_commands(pool, clock());
}

Result<std::vector<records::FavoriteCommandItem>> list_favorite_commands_page(
    Pool& pool, std::uint64_t limit, std::uint64_t offset, bool include_deleted)
{
    auto const effective = std::clamp<std::uint64_t>(limit, 1, 500);
    // Both statements name the same columns in the same order, since one read_row call serves
    // either. Ending the sort on the primary key makes the order total, so rows with equal times
    // keep their places between pages.
    constexpr std::string_view live = "SELECT id, title, description, command, created_at, updated_at, deleted_at, sync_state, "
                                      "server_version, updated_by_device_id FROM favorite_commands WHERE deleted_at IS NULL "
                                      "ORDER BY updated_at DESC, created_at DESC, id DESC LIMIT ?1 OFFSET ?2";
    constexpr std::string_view all = "SELECT id, title, description, command, created_at, updated_at, deleted_at, sync_state, "
                                     "server_version, updated_by_device_id FROM favorite_commands "
                                     "ORDER BY updated_at DESC, created_at DESC, id DESC LIMIT ?1 OFFSET ?2";
    auto query = TRY(pool.query(include_deleted ? all : live, static_cast<std::int64_t>(effective),
        static_cast<std::int64_t>(offset)));
    return query.fetch_all([](Row const& row) { return read_row<records::FavoriteCommandItem>(row); });
}

Result<records::FavoriteCommandItem> insert_favorite_command(
    Pool& pool, std::string title, std::string command, std::optional<std::string> description, Clock const& clock)
{
    records::FavoriteCommandItem item {
        .title = std::move(title),
        .description = std::move(description),
        .command = std::move(command),
        .sync_state = "pending_upsert",
    };
    // One clock reading serves both fields, so a new row has equal times.
    item.created_at = item.updated_at = clock();
    item.id = new_favorite_id();
    // The values are bound by position: params[0] goes to ?1 and params[9] to ?10, so the order of
    // row_params must match the column list below.
    auto params = row_params(item);
    TRY(pool.execute("INSERT INTO favorite_commands (id, title, description, command, created_at, updated_at, deleted_at, "
                     "sync_state, server_version, updated_by_device_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        params[0], params[1], params[2], params[3], params[4], params[5], params[6], params[7], params[8], params[9]));
    return item;
}

Result<void> soft_delete_favorite_command(Pool& pool, std::string const& id, std::int64_t now)
{
    // The new updated_at lets the deletion win over older remote edits in apply_remote_favorites.
    // WHERE tests the id alone, so deleting a deleted row stamps and queues it again.
    TRY(pool.execute("UPDATE favorite_commands SET deleted_at = ?2, updated_at = ?2, sync_state = 'pending_delete' WHERE id = ?1",
        id, now));
    return {};
}

asio::awaitable<Result<std::vector<records::FavoriteCommandItem>>> list_favorite_commands_page(
    std::uint64_t limit, std::uint64_t offset, bool include_deleted)
{
    return on_blocking_pool("list_favorite_commands_page", list_favorite_commands_page, limit, offset, include_deleted);
}

asio::awaitable<Result<records::FavoriteCommandItem>> insert_favorite_command(
    std::string title, std::string command, std::optional<std::string> description)
{
    // Passes the clock function rather than a reading, so created_at is the time when the insert
    // runs on the blocking pool.
    return on_blocking_pool("insert_favorite_command", insert_favorite_command, std::move(title), std::move(command),
        std::move(description), Clock(now_ms));
}

asio::awaitable<Result<void>> soft_delete_favorite_command(std::string id)
{
    // The time is read when the call runs.
    auto call = [](Pool& pool, std::string const& id) { return soft_delete_favorite_command(pool, id, now_ms()); };
    return on_blocking_pool("soft_delete_favorite_command", call, std::move(id));
}

}
