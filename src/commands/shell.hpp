#pragma once
// The shell's own commands: the device identifier, client log reports and the log export.

#include "framework/app/app_handle.hpp"
#include "framework/log/log.hpp"
#include "platform/error.hpp"
#include "src/records/shell_records.hpp"

#include <asio.hpp>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ombrix::commands {

asio::awaitable<Result<std::string>> get_device_id();

// One report of the page.
using ClientLogReport = records::ClientLogInput;

// Each text field is cut to its own cap, so that one report cannot fill the log file
// and push everything else out through rotation.
struct ClientLogCaps {
    std::size_t category { 128 };
    std::size_t message { 4096 };
    std::size_t url { 2048 };
    std::size_t stack { 8192 };
    std::size_t meta { 4096 };
};

// "warn" and "info" in any case; every other word is an error.
log::Level client_log_level(std::string_view level);
// "[CLIENT:category] message | url=... | ts=... | stack=... | meta=..."
std::string client_log_message(ClientLogReport const& report, ClientLogCaps const& caps = {});

asio::awaitable<Result<std::monostate>> report_client_log(ClientLogReport report);

// Every regular file below folder, depth first in listing order. Links to directories
// are not walked, so a loop of links cannot trap the walk.
Result<void> collect_log_files(std::filesystem::path const& folder, std::vector<std::filesystem::path>& files);

struct LogArchiveOptions {
    std::filesystem::path log_dir;
    std::filesystem::path temp_dir;
    std::int64_t now_ms { 0 };
};

// Zips the log folder into a new file in the temporary folder and returns its path. The
// first failure ends the export; an archive already made is left holding what was written.
Result<std::string> write_log_archive(LogArchiveOptions const& options);

// Zips files, found below options.log_dir by the walk: one that is no longer a regular file
// when it is opened is left out, as the walk leaves it out.
Result<std::string> write_log_archive(LogArchiveOptions const& options, std::vector<std::filesystem::path> const& files);

asio::awaitable<Result<std::string>> export_logs_archive(framework::AppHandle app);

}
