/*
 * Maps a command name from the page to the row that runs it. The rows are sorted once by name
 * length and indexed by that length, so a lookup compares only names as long as the one asked for.
 * A call enters through invoke_handler, which gets the shared table from command_table, and
 * dispatch hands the call to the row that find returns. The table does not change once built.
 * Separately, needs_catalogue sorts names for the start-up gate, and its list has to be kept in
 * step with the table by hand.
 */
#include "src/command_table.hpp"

#include "src/commands/auth.hpp"
#include "src/commands/favorites.hpp"
#include "src/commands/ffmpeg_install.hpp"
#include "src/commands/ffmpeg_versions.hpp"
#include "src/commands/ffmpeg_download.hpp"
#include "src/commands/ffmpeg_models.hpp"
#include "src/commands/shell.hpp"
#include "src/commands/tasks.hpp"
#include "src/commands/updater_guard.hpp"

#include <algorithm>
#include <cstring>

namespace ombrix {

CommandTable::CommandTable(std::vector<CommandRow> rows)
    : m_rows(std::move(rows))
{
    // Sorting puts rows of equal length side by side, which the ranges below rely on. The sort
    // must be stable: if two rows shared a name, the one listed first would stay in front and be
    // the one found.
    std::stable_sort(m_rows.begin(), m_rows.end(),
        [](CommandRow const& a, CommandRow const& b) { return a.name.size() < b.name.size(); });
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        auto const length = m_rows[i].name.size();
        // m_by_length has slots for lengths 0 to 64 only. A longer name gets no range, so its row
        // stays in rows() but find does not reach it.
        if (length > max_name_length)
            continue;
        auto& range = m_by_length[length];
        // Equal ends mark a length not met yet, since a range that holds a row has end above
        // begin. In the shipped table the names of 12, 13 and 14 letters take rows 0, 1 and 2;
        // cli_task_submit and auth_store_load, both of 15, then give begin 3 and end 5.
        if (range.begin == range.end)
            range.begin = i;
        range.end = i + 1;
    }
}

CommandRow const* CommandTable::find(std::string_view name) const
{
    // Checked before indexing, as the name comes from the call and may have any length; without it
    // a long one would read past the array.
    if (name.size() > max_name_length)
        return nullptr;
    // A length no row has keeps begin and end at 0, so the loop does not run and the answer is
    // null.
    auto const [begin, end] = m_by_length[name.size()];
    for (auto i = begin; i < end; ++i)
        if (std::memcmp(m_rows[i].name.data(), name.data(), name.size()) == 0)
            return &m_rows[i];
    // The pointer returned above leads into m_rows and is valid only while the table lives.
    return nullptr;
}

bool CommandTable::dispatch(framework::Invoke& call) const
{
    auto const* row = find(call.name);
    if (!row)
        return false;
    // The lookup comes first because the call is given away here. After true the caller must not
    // use it again; after false it still holds the whole call and can answer it.
    row->start(std::move(call));
    return true;
}

// Built on the first call and kept until the process ends, so row pointers from it stay valid. The
// language makes that first construction happen once even when threads race for it.
CommandTable const& command_table()
{
    // Dispatch order: by name length, then as listed here.
    static CommandTable const table({
        command("get_device_id", commands::get_device_id),
        command("report_client_log", commands::report_client_log, required<records::ClientLogInput>("log")),
        command("export_logs_archive", commands::export_logs_archive, app),
        command("cli_task_submit", commands::cli_task_submit, app, required<std::vector<records::MediaTaskRequest>>("tasks"),
            optional<std::string>("priority")),
        command("media_task_has_running_by_type", commands::media_task_has_running_by_type, optional<std::string>("taskType")),
        command("media_task_clear_by_type", commands::media_task_clear_by_type, optional<std::string>("taskType")),
        command("media_task_clear_by_type_with_stop", commands::media_task_clear_by_type_with_stop,
            optional<std::string>("taskType"), optional<bool>("stopRunning")),
        command("media_task_cancel_task", commands::media_task_cancel_task, required<std::string>("id")),
        command("get_task_history", commands::get_task_history, optional<std::uint32_t>("limit"), optional<std::uint32_t>("offset"),
            optional<std::string>("taskType"), optional<std::string>("keyword"), optional<std::string>("sortBy"),
            optional<std::string>("sortOrder")),
        command("get_my_files", commands::get_my_files, optional<std::uint32_t>("limit"), optional<std::uint32_t>("offset"),
            optional<std::string>("keyword"), optional<std::string>("sortBy"), optional<std::string>("sortOrder"),
            optional<std::string>("mediaType")),
        command("delete_task_history", commands::delete_task_history, required<std::string>("id")),
        command("clear_task_history", commands::clear_task_history, optional<std::string>("taskType")),
        command("list_installed_ffmpeg_versions", commands::list_installed_ffmpeg_versions),
        command("get_current_ffmpeg_version", commands::get_current_ffmpeg_version),
        command("activate_ffmpeg_version", commands::activate_ffmpeg_version, required<std::string>("rowKey")),
        command("delete_ffmpeg_version", commands::delete_ffmpeg_version, required<std::string>("rowKey")),
        command("update_ffmpeg_download_state", commands::update_ffmpeg_download_state, required<std::string>("rowKey"),
            required<std::string>("state")),
        command("list_ffmpeg_versions", commands::list_ffmpeg_versions, optional<records::FfmpegVersionQuery>("query")),
        command("refresh_ffmpeg_versions", commands::refresh_ffmpeg_versions),
        command("download_ffmpeg_version", commands::download_ffmpeg_version, app, required<std::string>("rowKey")),
        command("cancel_ffmpeg_download", commands::cancel_ffmpeg_download, required<std::string>("rowKey")),
        command("list_ffmpeg_models", commands::list_ffmpeg_models),
        command("download_ffmpeg_model", commands::download_ffmpeg_model, app, required<std::string>("id")),
        command("delete_ffmpeg_model", commands::delete_ffmpeg_model, required<std::string>("id")),
        command("updater_guard_report_success", commands::updater_guard_report_success),
        command("updater_guard_report_failure", commands::updater_guard_report_failure, optional<std::string>("reason")),
        command("updater_guard_reset", commands::updater_guard_reset),
        command("updater_guard_get_status", commands::updater_guard_get_status),
        command("list_favorite_commands", commands::list_favorite_commands, optional<std::uint32_t>("limit"),
            optional<std::uint32_t>("offset")),
        command("list_favorite_commands_for_sync", commands::list_favorite_commands_for_sync,
            optional<records::FavoriteSyncQuery>("query")),
        command("create_favorite_command", commands::create_favorite_command, required<records::FavoriteCommandInput>("input")),
        command("delete_favorite_command", commands::delete_favorite_command, required<std::string>("id")),
        command("list_pending_favorite_command_sync", commands::list_pending_favorite_command_sync,
            optional<std::uint32_t>("limit")),
        command("mark_favorite_commands_synced", commands::mark_favorite_commands_synced,
            required<records::FavoriteSyncAckInput>("input")),
        command("apply_remote_favorite_command_changes", commands::apply_remote_favorite_command_changes,
            required<records::FavoriteSyncApplyRemoteInput>("input")),
        command("get_favorite_command_sync_cursor", commands::get_favorite_command_sync_cursor, optional<std::string>("account")),
        command("set_favorite_command_sync_cursor", commands::set_favorite_command_sync_cursor,
            required<records::FavoriteSyncCursorInput>("input")),
        command("auth_exchange_code", commands::auth_exchange_code, required<records::AuthExchangeCodeInput>("input")),
        command("auth_store_load", commands::auth_store_load),
        command("auth_store_set", commands::auth_store_set, required<std::string>("key"), required<std::string>("value")),
        command("auth_store_remove", commands::auth_store_remove, required<std::string>("key")),
    });
    return table;
}

// A command that touches the catalogue has to be named here as well as in the table. Left out, it
// would be let through as soon as storage is up, while the synchronisation may still be writing.
// The model commands, such as list_ffmpeg_models, are not listed and so wait for storage alone.
bool needs_catalogue(std::string_view name)
{
    static constexpr std::string_view names[] = {
        "list_ffmpeg_versions",
        "refresh_ffmpeg_versions",
        "list_installed_ffmpeg_versions",
        "get_current_ffmpeg_version",
        "activate_ffmpeg_version",
        "delete_ffmpeg_version",
        "update_ffmpeg_download_state",
        "download_ffmpeg_version",
        "cancel_ffmpeg_download",
    };
    return std::ranges::find(names, name) != std::end(names);
}

bool invoke_handler(framework::Invoke& call)
{
    return command_table().dispatch(call);
}

}
