/*
 * A task passes from submission through the stored queue to a run, and its outcome is read back
 * through the history calls. Failures come back in the Result of the awaited call; a run that
 * fails later is not reported through the submission that started it.
 */
#pragma once
// The media task commands: submission, the queue, the running query and the history.

#include "framework/app/app_handle.hpp"
#include "platform/error.hpp"
#include "src/records/task_records.hpp"

#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ombrix::commands {

// Used only when no limit is given; an explicit 0 gives 1 row instead.
inline constexpr std::uint32_t history_default_limit = 50;
// Caps one page of both the history and the file list: a caller wanting 1200 rows needs three
// calls, at offsets 0, 500 and 1000.
inline constexpr std::uint32_t history_max_limit = 500;
// Message of the unavailable error from media_task_cancel_task.
inline constexpr std::string_view task_running_refusal = "task is running, cancel for running process is not supported yet";

// 0 gives 1, above the maximum gives the maximum, none gives the default.
std::uint64_t history_page_size(std::optional<std::uint32_t> limit);

asio::awaitable<Result<std::uint64_t>> cli_task_submit(framework::AppHandle app,
    std::vector<records::MediaTaskRequest> tasks, std::optional<std::string> priority);
asio::awaitable<Result<bool>> media_task_has_running_by_type(std::optional<std::string> task_type);
asio::awaitable<Result<std::uint64_t>> media_task_clear_by_type(std::optional<std::string> task_type);
// Gives the same result whatever the flag says: only queued tasks are cleared.
asio::awaitable<Result<std::uint64_t>> media_task_clear_by_type_with_stop(
    std::optional<std::string> task_type, std::optional<bool> stop_running);
asio::awaitable<Result<std::monostate>> media_task_cancel_task(std::string id);

asio::awaitable<Result<std::vector<records::TaskHistoryItem>>> get_task_history(std::optional<std::uint32_t> limit,
    std::optional<std::uint32_t> offset, std::optional<std::string> task_type, std::optional<std::string> keyword,
    std::optional<std::string> sort_by, std::optional<std::string> sort_order);
asio::awaitable<Result<std::vector<records::MyFileItem>>> get_my_files(std::optional<std::uint32_t> limit,
    std::optional<std::uint32_t> offset, std::optional<std::string> keyword, std::optional<std::string> sort_by,
    std::optional<std::string> sort_order, std::optional<std::string> media_type);
// The id is trimmed first; an empty one is an invalid_argument error.
asio::awaitable<Result<std::monostate>> delete_task_history(std::string id);
asio::awaitable<Result<std::monostate>> clear_task_history(std::optional<std::string> task_type);

}
