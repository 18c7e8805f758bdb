/*
 * Reads and changes single rows of the build and model tables. A state change first reduces the
 * caller's text to one of four known states, derives the installed flag from it, and writes both
 * in one UPDATE whose row count tells whether the key exists. Making a build active is separate,
 * because it touches several rows and needs a transaction. The asynchronous overloads pass owned
 * keys and the system clock to the same functions on the blocking pool.
 */
#include "src/storage/ffmpeg_store.hpp"

#include "platform/ascii.hpp"
#include "src/records/white_space.hpp"
#include "src/storage/db.hpp"
#include "src/storage/record_rows.hpp"

#include <array>

namespace ombrix::storage {

namespace {

// The only spellings the state setters here write. The SQL of the other files compares against the
// same literals, so a change here has to be made there too.
constexpr std::array<std::string_view, 4> download_states { "downloading", "downloaded", "failed", "not_downloaded" };

constexpr std::string_view version_not_found = "ffmpeg version not found";
constexpr std::string_view model_not_found = "ffmpeg model not found";

Clock const system_clock = [] { return now_ms(); };

}

// The result points into download_states, not into the argument or the folded copy, so it stays
// valid after both are gone. " Downloaded " gives "downloaded"; "done" gives none.
std::optional<std::string_view> normalize_download_state(std::string_view state)
{
    auto const folded = platform::ascii_lower(records::trim_white_space(state));
    for (auto const known : download_states) {
        if (folded == known)
            return known;
    }
    return std::nullopt;
}

Result<std::optional<records::FfmpegVersion>> get_ffmpeg_version(Pool& pool, std::string_view row_key)
{
    auto query = TRY(pool.query("SELECT row_key, source, os, version, published_at, download_url, arch, local_path, "
                                "updated_at, download_state, installed, is_active FROM ffmpeg_versions WHERE row_key = ?1 LIMIT 1",
        row_key));
    return query.fetch_optional(read_row<records::FfmpegVersion>);
}

// An unknown key and a row whose download_url is NULL both give none, so a caller cannot tell them
// apart from this result.
Result<std::optional<platform::Url>> get_ffmpeg_version_url(Pool& pool, std::string_view row_key)
{
    auto query = TRY(pool.query("SELECT download_url, url_origin FROM ffmpeg_versions WHERE row_key = ?1 LIMIT 1", row_key));
    auto found = TRY(query.fetch_optional([](Row const& row) {
        // Copies the text out, as SQLite's column text lasts only until the statement moves on.
        // NULL stays distinct from an empty string.
        auto const text = [&](int index) {
            return row.is_null(index) ? std::optional<std::string> {} : std::optional(std::string(row.text(index)));
        };
        return std::pair { text(0), text(1) };
    }));
    if (!found || !found->first)
        return std::optional<platform::Url> {};
    // A row with no recorded origin still yields a URL; the missing origin is passed on as none.
    return std::optional(platform::Url::restored(std::move(*found->first), found->second));
}

Result<void> set_ffmpeg_download_state(Pool& pool, std::string_view row_key, std::string_view state, Clock const& clock)
{
    auto const normalized = normalize_download_state(state);
    if (!normalized)
        return make_error(Code::invalid_argument, fmt::format("invalid download state: {}", state));
    // Derived from the normalised state, so the flag and the state cannot disagree in the row.
    bool const installed = *normalized == "downloaded";
    // is_active is bound as 0 for every state, downloaded included. Calling this for the active
    // build therefore leaves it inactive until activate_ffmpeg_version_row runs again.
    auto const changed = TRY(pool.execute(
        "UPDATE ffmpeg_versions SET download_state = ?1, installed = ?2, is_active = ?3, updated_at = ?4 WHERE row_key = ?5",
        *normalized, installed ? 1 : 0, 0, clock(), row_key));
    if (changed == 0)
        return make_error(Code::not_found, std::string(version_not_found));
    return {};
}

Result<void> activate_ffmpeg_version_row(Pool& pool, std::string_view row_key, Clock const& clock)
{
    // Dropping the transaction without commit rolls it back.
    auto transaction = TRY(pool.begin());
    // Has to come before the second update, or it would switch off the build just activated.
    // Filtering on installed still reaches the active build, since activation sets both flags
    // together and set_ffmpeg_download_state never clears installed without clearing is_active.
    TRY(transaction.execute("UPDATE ffmpeg_versions SET is_active = 0 WHERE installed = 1"));
    // The row becomes installed and downloaded whatever its state was, and it alone gets a new
    // updated_at; the builds switched off above keep theirs.
    auto const changed = TRY(transaction.execute("UPDATE ffmpeg_versions SET installed = 1, is_active = 1, "
                                                 "download_state = 'downloaded', updated_at = ?1 WHERE row_key = ?2",
        clock(), row_key));
    if (changed == 0)
        return make_error(Code::not_found, std::string(version_not_found));
    return transaction.commit();
}

Result<std::optional<records::FfmpegModel>> get_model(Pool& pool, std::string_view id)
{
    auto query = TRY(pool.query("SELECT id, name, slug, model_type, provider, description, version, download_url, "
                                "homepage_url, file_name, file_size, local_path, command_hint, updated_at, download_state, "
                                "installed FROM ffmpeg_models WHERE id = ?1 LIMIT 1",
        id));
    return query.fetch_optional(read_row<records::FfmpegModel>);
}

// Unlike the build table there is no active flag to reset, but the stored path depends on the
// state.
Result<void> set_model_download_state(Pool& pool, std::string_view id, std::string_view state, Clock const& clock)
{
    auto const normalized = normalize_download_state(state);
    if (!normalized)
        return make_error(Code::invalid_argument, fmt::format("invalid model download state: {}", state));
    int const installed = *normalized == "downloaded" ? 1 : 0;
    // Both statements number their four parameters alike, so one execute call serves either.
    // Downloading and failed keep the earlier path; only not_downloaded drops it.
    std::string_view const sql = *normalized == "not_downloaded"
        ? "UPDATE ffmpeg_models SET download_state = ?1, installed = ?2, local_path = NULL, updated_at = ?3 WHERE id = ?4"
        : "UPDATE ffmpeg_models SET download_state = ?1, installed = ?2, updated_at = ?3 WHERE id = ?4";
    auto const changed = TRY(pool.execute(sql, *normalized, installed, clock(), id));
    if (changed == 0)
        return make_error(Code::not_found, std::string(model_not_found));
    return {};
}

asio::awaitable<Result<std::optional<records::FfmpegVersion>>> get_ffmpeg_version(std::string row_key)
{
    return on_blocking_pool("get_ffmpeg_version", get_ffmpeg_version, std::move(row_key));
}

asio::awaitable<Result<std::optional<platform::Url>>> get_ffmpeg_version_url(std::string row_key)
{
    return on_blocking_pool("get_ffmpeg_version_url", get_ffmpeg_version_url, std::move(row_key));
}

asio::awaitable<Result<void>> set_ffmpeg_download_state(std::string row_key, std::string state)
{
    // An invalid state fails before the pool is taken.
    if (!normalize_download_state(state))
        co_return make_error(Code::invalid_argument, fmt::format("invalid download state: {}", state));
    std::string name = "set_ffmpeg_download_state";
    // The state travels as the caller wrote it and is normalised again on the pool, where the
    // stored form is needed.
    auto result = co_await on_blocking_pool(std::move(name), set_ffmpeg_download_state, std::move(row_key), std::move(state), system_clock);
    co_return result;
}

asio::awaitable<Result<void>> activate_ffmpeg_version_row(std::string row_key)
{
    return on_blocking_pool("activate_ffmpeg_version_row", activate_ffmpeg_version_row, std::move(row_key), system_clock);
}

asio::awaitable<Result<std::optional<records::FfmpegModel>>> get_model(std::string id)
{
    return on_blocking_pool("get_model", get_model, std::move(id));
}

asio::awaitable<Result<void>> set_model_download_state(std::string id, std::string state)
{
    // Rejected here with the same error the pool-side function would give, without queuing any
    // work.
    if (!normalize_download_state(state))
        co_return make_error(Code::invalid_argument, fmt::format("invalid model download state: {}", state));
    std::string name = "set_model_download_state";
    auto result = co_await on_blocking_pool(std::move(name), set_model_download_state, std::move(id), std::move(state), system_clock);
    co_return result;
}

}
