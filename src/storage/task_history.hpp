#pragma once
// The task history. A table below version 5 is dropped (its rows are lost); one of a later
// version, or one that lacks a column of ours, is moved aside to task_history_<now> and
// kept as it was. The version is written on every start.

#include "platform/error.hpp"
#include "src/storage/schema.hpp"

#include <cstdint>
#include <string_view>

namespace ombrix::storage {

inline constexpr std::string_view task_history_version_key = versioned_family("task_history").key;
inline constexpr std::int32_t task_history_version = versioned_family("task_history").version;

std::string_view task_history_create_statement();

Result<void> init_task_history(Pool& pool, Clock const& clock = now_ms);

// Marks history rows still "processing" or "idle" and created more than max_age_ms before
// now as failed with "Task interrupted"; the number of rows changed.
Result<std::uint64_t> mark_stale_tasks_interrupted(Pool& pool, std::int64_t max_age_ms, std::int64_t now);

// What a run cut short by the end of the program is recorded with; the page shows it in the
// reader's language.
inline constexpr std::string_view task_cut_short_message
    = "Cut short: the program ended while this task ran, so its output is incomplete";

// Marks the rows of runs that were still under way when the program last ended as failed
// with task_cut_short_message: at start-up, before any run, a "processing" row that the
// runner wrote (it carries its command line) belongs to no run. The number of rows changed.
Result<std::uint64_t> mark_cut_short_tasks(Pool& pool);

}

#include "src/records/task_records.hpp"

#include <asio.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::storage {

inline constexpr std::int64_t task_history_keep = 2000;

// Upserts the history row of a finished run (every column replaced on a second recording),
// then keeps the newest task_history_keep rows by finished_at. The trim runs only after a
// successful upsert.
Result<void> record_task_history(Pool& pool, records::TaskHistoryItem const& row);

struct HistoryQuery {
    std::uint64_t limit { 50 };
    std::uint64_t offset { 0 };
    std::optional<std::string> task_type {};
    std::optional<std::string> keyword {};
    std::optional<std::string> sort_by {};
    std::optional<std::string> sort_order {};
};

Result<std::vector<records::TaskHistoryItem>> list_task_history(Pool& pool, HistoryQuery const& query);
// Finished rows with an output path; query.task_type is not used.
Result<std::vector<records::MyFileItem>> list_my_files(Pool& pool, HistoryQuery const& query);
Result<void> delete_task_history_row(Pool& pool, std::string const& id);
Result<void> clear_task_history_rows(Pool& pool, std::optional<std::string> const& task_type);

asio::awaitable<Result<void>> record_task_history(records::TaskHistoryItem row);
asio::awaitable<Result<std::vector<records::TaskHistoryItem>>> list_task_history(HistoryQuery query);
asio::awaitable<Result<std::vector<records::MyFileItem>>> list_my_files(HistoryQuery query);
asio::awaitable<Result<void>> delete_task_history_row(std::string id);
asio::awaitable<Result<void>> clear_task_history_rows(std::optional<std::string> task_type);

}
