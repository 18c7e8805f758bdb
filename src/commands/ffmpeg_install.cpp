/*
 * Merges the stored list of installed builds with a freshly resolved system row, derives the
 * current FFmpeg from that list, and changes a build's active mark or state. Both the listing and
 * the current-version command start from the same merged list, so they agree on which build is
 * active. The current-version command then probes the active build's path in a second job and lays
 * the answer over the row's own values. The changing commands validate the key or the file where
 * they need to, then leave the write to the storage layer, whose errors they pass on.
 */
#include "src/commands/ffmpeg_install.hpp"

#include "framework/runtime/runtime.hpp"
#include "platform/time.hpp"
#include "src/records/white_space.hpp"
#include "src/storage/db.hpp"
#include "src/storage/ffmpeg_store.hpp"
#include "src/storage/installed_versions.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace ombrix::commands {

namespace {

constexpr std::string_view unknown = "unknown";

Clock const system_clock = [] { return now_ms(); };

}

Result<std::vector<records::FfmpegVersion>> installed_ffmpeg_items(storage::Pool& pool,
    services::SystemProbe const& probe, Clock const& clock)
{
    auto items = TRY(storage::list_installed_ffmpeg_versions(pool));
    auto const slot = std::find_if(items.begin(), items.end(),
        [](records::FfmpegVersion const& item) { return item.row_key == records::system_ffmpeg_row_key; });
    // An index is kept rather than the iterator because the replacement and the erase below both
    // work by place. With rows [a, system, b] the index is 1: a resolved row replaces that entry,
    // none leaves [a, b]. With [a, b] a resolved row gives [a, b, system]. When the row is not
    // listed the index equals the size and must not be used.
    auto const position = slot - items.begin();
    bool const listed = slot != items.end();
    // A failure here fails the whole list; only a successful but empty answer removes the system
    // row.
    auto system = TRY(services::resolve_system_ffmpeg_item(pool, probe, clock));
    if (system && listed)
        items[position] = std::move(*system);
    else if (system)
        items.push_back(std::move(*system));
    else if (listed)
        items.erase(items.begin() + position);
    return items;
}

asio::awaitable<Result<std::vector<records::FfmpegVersion>>> installed_ffmpeg_items()
{
    // One blocking job for the list, the system row and its probe; a panic in the probe
    // is reported under the system row's name.
    auto probe = [] { return services::probe_system_ffmpeg(std::nullopt); };
    return storage::on_blocking_pool("resolve_system_ffmpeg_item", installed_ffmpeg_items, probe, system_clock);
}

std::optional<records::FfmpegVersion> active_build(std::vector<records::FfmpegVersion> const& items)
{
    for (auto const& item : items)
        if (item.is_active)
            return item;
    return std::nullopt;
}

// A missing path and one of white space alone both give nullopt. The result is trimmed, and
// current_ffmpeg_version compares the probe's path with this same trimmed form.
std::optional<std::string> preferred_probe_path(std::optional<records::FfmpegVersion> const& active)
{
    if (!active || !active->local_path)
        return std::nullopt;
    auto const path = records::trim_white_space(*active->local_path);
    if (path.empty())
        return std::nullopt;
    return std::string(path);
}

CurrentFfmpegVersion current_ffmpeg_version(std::optional<records::FfmpegVersion> const& active,
    std::optional<services::ProbeHit> const& hit)
{
    // Both texts start as "unknown", which is what stays when there is neither an active build nor
    // a hit.
    CurrentFfmpegVersion current { .version = std::string(unknown), .display_version = std::string(unknown) };
    if (active) {
        auto const version = records::trim_white_space(active->version);
        if (!version.empty())
            current.version = std::string(version);
        current.display_version = fmt::format("{} ({})", active->version, active->source);
        current.executable_path = active->local_path;
    }
    // For an active row with version "7.1" and source "demo", no hit shows "7.1 (demo)" and the
    // stored path. A hit at the row's own path replaces the line and the path but keeps version
    // "7.1"; a hit elsewhere also takes the version from its line. With no active build, a hit
    // leaves the version "unknown".
    if (hit) {
        current.display_version = hit->version_line;
        current.executable_path = hit->path;
        // Another executable answered for an active build without a file of its own: its
        // version goes beside its path, not the row's.
        if (active && hit->path != preferred_probe_path(active))
            current.version = services::parse_ffmpeg_version_token(hit->version_line);
    }
    return current;
}

asio::awaitable<Result<std::vector<records::FfmpegVersion>>> list_installed_ffmpeg_versions()
{
    auto items = co_await installed_ffmpeg_items();
    co_return items;
}

asio::awaitable<Result<CurrentFfmpegVersion>> get_current_ffmpeg_version()
{
    auto items = co_await installed_ffmpeg_items();
    CO_TRY(items);
    auto const active = active_build(*items);
    std::string name = "get_current_ffmpeg_version";
    // The path is captured by value, since the probe runs as a blocking job apart from this
    // coroutine.
    auto probe = [preferred = preferred_probe_path(active)]() -> Result<std::optional<services::ProbeHit>> {
        // The active build's own file, never another FFmpeg in its place: Run starts that file.
        return services::probe_system_ffmpeg(preferred, { .search = services::ProbeOptions::Search::preferred_only });
    };
    auto hit = co_await framework::join_blocking(std::move(name), std::move(probe));
    // A probe error ends the command, while an empty hit goes on and falls back to the row's
    // values.
    CO_TRY(hit);
    co_return current_ffmpeg_version(active, *hit);
}

namespace {

// The system row is found anew; any other build must still have its file.
asio::awaitable<Result<std::monostate>> check_activatable(std::string key)
{
    if (key == records::system_ffmpeg_row_key) {
        auto system = co_await services::resolve_system_ffmpeg_item();
        CO_TRY(system);
        if (!*system)
            co_return make_error(Code::not_found, "system ffmpeg not found");
        co_return std::monostate {};
    }
    auto row = co_await storage::get_ffmpeg_version(key);
    CO_TRY(row);
    if (!*row)
        co_return make_error(Code::not_found, "ffmpeg version not found");
    // A null path and a blank one end in the same error.
    std::string const path(records::trim_white_space((*row)->local_path.value_or("")));
    if (path.empty())
        co_return make_error(Code::not_found, "ffmpeg binary path is empty, please download again");
    if (!services::names_existing_file(path)) {
        // The row is marked failed because its file is gone. The outcome of that write is dropped
        // on purpose, so the caller gets the not-found error even if the write fails.
        auto marked = co_await storage::set_ffmpeg_download_state(key, "failed");
        (void)marked;
        co_return make_error(Code::not_found, fmt::format("ffmpeg binary not found: {}. please re-download this version", path));
    }
    co_return std::monostate {};
}

}

asio::awaitable<Result<std::monostate>> activate_ffmpeg_version(std::string row_key)
{
    std::string key(records::trim_white_space(row_key));
    if (key.empty())
        co_return make_error(Code::invalid_argument, "row_key is required");
    // The key is copied here because the activation below still needs it. A failed check returns
    // before the activation is asked for.
    auto checked = co_await check_activatable(key);
    CO_TRY(checked);
    auto activated = co_await storage::activate_ffmpeg_version_row(std::move(key));
    CO_TRY(activated);
    co_return std::monostate {};
}

asio::awaitable<Result<std::monostate>> delete_ffmpeg_version(std::string row_key)
{
    // The trimmed key is compared, so the system key with white space around it is refused too.
    if (records::trim_white_space(row_key) == records::system_ffmpeg_row_key)
        co_return make_error(Code::denied, "system ffmpeg cannot be deleted from Ombrix");
    std::string name = "delete_ffmpeg_version";
    auto reset = co_await storage::on_blocking_pool(std::move(name), storage::reset_ffmpeg_version_row, std::move(row_key), system_clock);
    CO_TRY(reset);
    co_return std::monostate {};
}

asio::awaitable<Result<std::monostate>> update_ffmpeg_download_state(std::string row_key, std::string state)
{
    auto updated = co_await storage::set_ffmpeg_download_state(std::move(row_key), std::move(state));
    CO_TRY(updated);
    co_return std::monostate {};
}

}
