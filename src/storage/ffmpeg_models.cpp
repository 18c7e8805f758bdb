/*
 * Creates and fills the ffmpeg_models table at start, lists it, and records finished downloads.
 * Start-up goes in a fixed order: the table, its missing columns, the built-in rows, then the rows
 * a previous run left downloading. Descriptive columns are rewritten from builtin_models each
 * time, while the local state in the same rows is changed only by the settling step and by
 * downloads.
 */
#include "src/storage/ffmpeg_models.hpp"

#include "platform/time.hpp"
#include "src/storage/db.hpp"
#include "src/storage/migrations.hpp"
#include "src/storage/record_rows.hpp"

namespace ombrix::storage {

// The id is the key the upsert matches on. Changing one here inserts a new row and leaves the old
// one in the table, since seeding deletes nothing. The element count is repeated in the header's
// declaration.
std::array<BuiltinModel, 3> const builtin_models { {
    {
        .id = "whisper-small-ggml",
        .name = "Whisper Small (GGML)",
        .slug = "whisper-small-ggml",
        .model_type = "ASR",
        .provider = "whisper.cpp",
        .description = "精度更高，适合对字幕识别效果有更高要求的场景。",
        .version = "small",
        .download_url = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-small.bin",
        .homepage_url = "https://github.com/ggerganov/whisper.cpp",
        .file_name = "ggml-small.bin",
        .file_size = 488000000,
        .command_hint = "可复制下载地址或本地路径，用于拼接 whisper/ASR 相关命令参数。",
    },
    {
        .id = "whisper-medium-ggml",
        .name = "Whisper Medium (GGML)",
        .slug = "whisper-medium-ggml",
        .model_type = "ASR",
        .provider = "whisper.cpp",
        .description = "精度更高，适合对转写质量要求更高的场景，但模型体积更大。",
        .version = "medium",
        .download_url = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-medium.bin",
        .homepage_url = "https://github.com/ggerganov/whisper.cpp",
        .file_name = "ggml-medium.bin",
        .file_size = 1610612736,
        .command_hint = "可复制下载地址或本地路径，用于拼接 whisper/ASR 相关命令参数。",
    },
    {
        .id = "rnnoise-std-rnnn",
        .name = "RNNoise Standard (RNNN)",
        .slug = "rnnoise-std-rnnn",
        .model_type = "Denoise",
        .provider = "RNNoise",
        .description = "FFmpeg arnndn 最常用的标准降噪模型，适合语音场景的人声降噪。",
        .version = "std",
        .download_url = "https://raw.githubusercontent.com/richardpl/arnndn-models/master/std.rnnn",
        .homepage_url = "https://github.com/richardpl/arnndn-models",
        .file_name = "std.rnnn",
        .file_size = 303104,
        .command_hint = "用于 FFmpeg arnndn 滤镜，例如 -af arnndn=model=./std.rnnn:mix=0.8。",
    },
} };

// Each model is its own statement on the pool, so a failure at the second leaves the first written
// and returns at once. Running it again is harmless, because an existing id is updated rather than
// duplicated.
Result<void> seed_ffmpeg_models(Pool& pool, std::int64_t now)
{
    for (auto const& model : builtin_models) {
        // local_path is a literal NULL on insert, so the numbering passes over it: ?12 is the
        // command hint and ?13 the time. The conflict branch omits local_path, download_state and
        // installed, which keeps a downloaded model downloaded across starts.
        TRY_VOID(pool.execute(
            "INSERT INTO ffmpeg_models ( id, name, slug, model_type, provider, description, version, download_url, homepage_url, "
            "file_name, file_size, local_path, command_hint, updated_at, download_state, installed ) "
            "VALUES ( ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, NULL, ?12, ?13, 'not_downloaded', 0 ) "
            "ON CONFLICT(id) DO UPDATE SET name = excluded.name, slug = excluded.slug, model_type = excluded.model_type, "
            "provider = excluded.provider, description = excluded.description, version = excluded.version, "
            "download_url = excluded.download_url, homepage_url = excluded.homepage_url, file_name = excluded.file_name, "
            "file_size = excluded.file_size, command_hint = excluded.command_hint, updated_at = excluded.updated_at",
            model.id, model.name, model.slug, model.model_type, model.provider, model.description, model.version,
            model.download_url, model.homepage_url, model.file_name, model.file_size, model.command_hint, now));
    }
    return {};
}

// Must finish before a download starts, because the last step treats any row marked downloading as
// left over.
Result<void> init_ffmpeg_models(Pool& pool, Clock const& clock)
{
    TRY_VOID(pool.execute(
        "CREATE TABLE IF NOT EXISTS ffmpeg_models ( id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL, slug TEXT NOT NULL, "
        "model_type TEXT NOT NULL, provider TEXT NOT NULL, description TEXT, version TEXT, download_url TEXT, homepage_url TEXT, "
        "file_name TEXT, file_size INTEGER, local_path TEXT, command_hint TEXT, updated_at INTEGER NOT NULL, "
        "download_state TEXT NOT NULL DEFAULT 'not_downloaded', installed INTEGER NOT NULL DEFAULT 0 );"));
    // CREATE TABLE IF NOT EXISTS does nothing to an older table, so its missing columns are added
    // here, before the seeding names them.
    TRY_VOID(add_missing_columns(pool, "ffmpeg_models"));
    TRY_VOID(seed_ffmpeg_models(pool, clock()));
    // The installed flag decides the outcome: downloading with installed 1 becomes downloaded,
    // with installed 0 failed. set_model_download_state clears installed when it writes
    // downloading, so a download begun that way and cut short ends as failed.
    TRY_VOID(pool.execute("UPDATE ffmpeg_models SET download_state = CASE WHEN installed = 1 THEN 'downloaded' ELSE 'failed' END, "
                          "updated_at = ?1 WHERE download_state = 'downloading'",
        clock()));
    return {};
}

Result<std::vector<records::FfmpegModel>> list_ffmpeg_models(Pool& pool)
{
    // Seeding gives the built-in models one common updated_at, so models with equal installed
    // flags usually fall through to the name, where Whisper Medium comes before Whisper Small.
    auto query = TRY(pool.query("SELECT id, name, slug, model_type, provider, description, version, download_url, "
                                "homepage_url, file_name, file_size, local_path, command_hint, updated_at, download_state, "
                                "installed FROM ffmpeg_models ORDER BY installed DESC, updated_at DESC, name ASC"));
    return query.fetch_all(read_row<records::FfmpegModel>);
}

asio::awaitable<Result<std::vector<records::FfmpegModel>>> list_ffmpeg_models()
{
    return on_blocking_pool("list_ffmpeg_models", list_ffmpeg_models);
}

// Sets state, flag and path in one statement, so no reader sees an installed model still carrying
// its earlier path.
Result<void> mark_model_downloaded(Pool& pool, std::string_view id, std::string_view local_path, Clock const& clock)
{
    auto const changed = TRY(pool.execute("UPDATE ffmpeg_models SET download_state = 'downloaded', installed = 1, "
                                          "local_path = ?1, updated_at = ?2 WHERE id = ?3",
        local_path, clock(), id));
    // SQLite counts a matched row as changed even when its values stay the same, so repeating the
    // call for a known id succeeds and 0 means the id is unknown.
    if (changed == 0)
        return make_error(Code::not_found, "ffmpeg model not found");
    return {};
}

// Takes owned strings and moves them into the job, since the blocking call works on views and may
// run after the caller's own text is gone.
asio::awaitable<Result<void>> mark_model_downloaded(std::string id, std::string local_path)
{
    return on_blocking_pool("mark_model_downloaded", mark_model_downloaded, std::move(id), std::move(local_path), Clock(now_ms));
}

}
