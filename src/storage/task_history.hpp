#pragma once
// The task history. A table below version 5 is dropped (its rows are lost); the version
// is written on every start.

#include "platform/error.hpp"
#include "src/storage/schema.hpp"

#include <cstdint>
#include <string_view>

namespace ombrix::storage {

inline constexpr std::string_view task_history_version_key = "task_history";
inline constexpr std::int32_t task_history_version = 5;

std::string_view task_history_create_statement();

Result<void> init_task_history(Pool& pool);

// Marks history rows still "processing" or "idle" and created more than max_age_ms before
// now as failed with "Task interrupted"; the number of rows changed.
Result<std::uint64_t> mark_stale_tasks_interrupted(Pool& pool, std::int64_t max_age_ms, std::int64_t now);

}
