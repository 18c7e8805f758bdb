/*
 * Submission reserves the ids in the process-wide RunningTasks, stores the queue rows, then spawns
 * the runs. Cancelling and clearing work on the stored queue rows, and cancelling also asks
 * RunningTasks why nothing was removed. The history commands build a storage query or pass a
 * filter on, and return what storage answers.
 */
#include "src/commands/tasks.hpp"

#include "framework/runtime/runtime.hpp"
#include "src/records/white_space.hpp"
#include "src/storage/media_queue.hpp"
#include "src/storage/task_history.hpp"
#include "src/task/runner.hpp"

#include <algorithm>

namespace ombrix::commands {

std::uint64_t history_page_size(std::optional<std::uint32_t> limit)
{
    if (!limit)
        return history_default_limit;
    return std::clamp<std::uint32_t>(*limit, 1, history_max_limit);
}

// Returns the number of tasks handed in, which is the number of runs spawned; an empty list gives
// 0 without touching the registry or storage. Success means the runs were started, not that they
// ended, since nothing here waits for them.
asio::awaitable<Result<std::uint64_t>> cli_task_submit(framework::AppHandle app,
    std::vector<records::MediaTaskRequest> tasks, std::optional<std::string>)
{
    if (tasks.empty())
        co_return 0;
    // One run for each id, reserved before any row is stored.
    auto reserved = task::RunningTasks::global().reserve(tasks);
    // A refused reservation ends the call here, before any row exists.
    CO_TRY(reserved);
    // Every row is stored before any run starts; the first failure stops the call.
    for (auto const& task : tasks) {
        auto inserted = co_await storage::insert_queued_task(task);
        if (!inserted) {
            // No run has been spawned yet, so nothing else would give the ids back: all of them
            // are released, including those whose rows were never reached. Otherwise they would
            // stay reserved and count as running.
            for (auto const& task_left : tasks)
                task::RunningTasks::global().remove(task_left.task_id);
            co_return std::unexpected(std::move(inserted).error());
        }
    }
    // Spawning waits until the last insert has succeeded, so a failed submission never leaves some
    // of its tasks running.
    for (auto& task : tasks)
        framework::Runtime::global().spawn(task::run_task(app, task), "run_task");
    co_return tasks.size();
}

asio::awaitable<Result<bool>> media_task_has_running_by_type(std::optional<std::string> task_type)
{
    co_return task::RunningTasks::global().any_of_type(task_type);
}

// Acts on the stored queue alone, without consulting RunningTasks, and returns the count that
// storage reports.
asio::awaitable<Result<std::uint64_t>> media_task_clear_by_type(std::optional<std::string> task_type)
{
    auto cleared = co_await storage::clear_queued_tasks(std::move(task_type));
    co_return cleared;
}

asio::awaitable<Result<std::uint64_t>> media_task_clear_by_type_with_stop(
    std::optional<std::string> task_type, std::optional<bool>)
{
    // Running tasks are never stopped: the flag is read and left alone.
    auto cleared = co_await storage::clear_queued_tasks(std::move(task_type));
    co_return cleared;
}

// Removal comes first and its count decides: one removed row is success even if RunningTasks holds
// the id. With no row removed, a held id is refused as unavailable, while an id known to neither
// is still a success, so cancelling twice does no harm.
asio::awaitable<Result<std::monostate>> media_task_cancel_task(std::string id)
{
    auto removed = co_await storage::remove_queued_task(id);
    CO_TRY(removed);
    if (*removed == 0 && task::RunningTasks::global().contains(id))
        co_return make_error(Code::unavailable, std::string(task_running_refusal));
    co_return std::monostate {};
}

asio::awaitable<Result<std::vector<records::TaskHistoryItem>>> get_task_history(std::optional<std::uint32_t> limit,
    std::optional<std::uint32_t> offset, std::optional<std::string> task_type, std::optional<std::string> keyword,
    std::optional<std::string> sort_by, std::optional<std::string> sort_order)
{
    // Only the page size is settled here: a limit of 900 becomes 500 and an absent offset 0.
    // Filter and sort words go to storage unchecked.
    storage::HistoryQuery query {
        .limit = history_page_size(limit),
        .offset = offset.value_or(0),
        .task_type = std::move(task_type),
        .keyword = std::move(keyword),
        .sort_by = std::move(sort_by),
        .sort_order = std::move(sort_order),
    };
    auto rows = co_await storage::list_task_history(std::move(query));
    co_return rows;
}

asio::awaitable<Result<std::vector<records::MyFileItem>>> get_my_files(std::optional<std::uint32_t> limit,
    std::optional<std::uint32_t> offset, std::optional<std::string> keyword, std::optional<std::string> sort_by,
    std::optional<std::string> sort_order, std::optional<std::string>)
{
    // Shares the page limits of the task history; task_type stays unset, so the query carries no
    // type condition.
    storage::HistoryQuery query {
        .limit = history_page_size(limit),
        .offset = offset.value_or(0),
        .keyword = std::move(keyword),
        .sort_by = std::move(sort_by),
        .sort_order = std::move(sort_order),
    };
    auto rows = co_await storage::list_my_files(std::move(query));
    co_return rows;
}

asio::awaitable<Result<std::monostate>> delete_task_history(std::string id)
{
    // Trimmed before the test, so an id of nothing but white space is refused, and " a1 " deletes
    // the row of "a1".
    auto trimmed = std::string(records::trim_white_space(id));
    if (trimmed.empty())
        co_return make_error(Code::invalid_argument, "id is required");
    // The value storage returns on success is dropped: the caller learns that the deletion did not
    // fail, not whether a row was there.
    auto deleted = co_await storage::delete_task_history_row(std::move(trimmed));
    CO_TRY(deleted);
    co_return std::monostate {};
}

asio::awaitable<Result<std::monostate>> clear_task_history(std::optional<std::string> task_type)
{
    auto cleared = co_await storage::clear_task_history_rows(std::move(task_type));
    CO_TRY(cleared);
    co_return std::monostate {};
}

}
