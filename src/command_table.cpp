#include "src/command_table.hpp"

#include "src/commands/ffmpeg_download.hpp"
#include "src/commands/shell.hpp"

#include <algorithm>
#include <cstring>

namespace ombrix {

CommandTable::CommandTable(std::vector<CommandRow> rows)
    : m_rows(std::move(rows))
{
    std::stable_sort(m_rows.begin(), m_rows.end(),
        [](CommandRow const& a, CommandRow const& b) { return a.name.size() < b.name.size(); });
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        auto const length = m_rows[i].name.size();
        if (length > max_name_length)
            continue;
        auto& range = m_by_length[length];
        if (range.begin == range.end)
            range.begin = i;
        range.end = i + 1;
    }
}

CommandRow const* CommandTable::find(std::string_view name) const
{
    if (name.size() > max_name_length)
        return nullptr;
    auto const [begin, end] = m_by_length[name.size()];
    for (auto i = begin; i < end; ++i)
        if (std::memcmp(m_rows[i].name.data(), name.data(), name.size()) == 0)
            return &m_rows[i];
    return nullptr;
}

bool CommandTable::dispatch(framework::Invoke& call) const
{
    auto const* row = find(call.name);
    if (!row)
        return false;
    row->start(std::move(call));
    return true;
}

CommandTable const& command_table()
{
    // Dispatch order: by name length, then as listed here.
    static CommandTable const table({
        command("get_device_id", commands::get_device_id),
        command("report_client_log", commands::report_client_log, required<records::ClientLogInput>("log")),
        command("export_logs_archive", commands::export_logs_archive, app),
        command("download_ffmpeg_version", commands::download_ffmpeg_version, app, required<std::string>("rowKey")),
        command("cancel_ffmpeg_download", commands::cancel_ffmpeg_download, required<std::string>("rowKey")),
    });
    return table;
}

bool invoke_handler(framework::Invoke& call)
{
    return command_table().dispatch(call);
}

}
