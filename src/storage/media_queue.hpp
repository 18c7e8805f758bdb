#pragma once
// The persisted task queue. Its schema is versioned: another version is moved aside.

#include "platform/error.hpp"
#include "src/storage/schema.hpp"

#include <cstdint>
#include <string_view>

namespace ombrix::storage {

inline constexpr std::string_view media_queue_version_key = versioned_family("media_queue").key;
inline constexpr std::int32_t media_queue_version = versioned_family("media_queue").version;

std::string_view media_queue_create_statement();

// At version 1 nothing runs (not even a create); otherwise the table is moved aside to
// media_queue_<ms>, created empty, and version 1 recorded after the commit.
Result<void> init_media_queue(Pool& pool, Clock const& clock);

}

#include "src/records/task_records.hpp"

#include <asio.hpp>
#include <optional>
#include <string>

namespace ombrix::storage {

// One row per submitted task; the id is the database's.
Result<void> insert_queued_task(Pool& pool, records::MediaTaskRequest const& task, std::int64_t now);

// Without a type (or a blank one): every row, counted before the delete. With one: the rows
// whose task has exactly that type; one unreadable row fails it and deletes nothing.
Result<std::uint64_t> clear_queued_tasks(Pool& pool, std::optional<std::string> const& task_type);

// The rows whose task has exactly this id, however many; fails like the filtered clear.
Result<std::uint64_t> remove_queued_task(Pool& pool, std::string const& task_id);

asio::awaitable<Result<void>> insert_queued_task(records::MediaTaskRequest task);
asio::awaitable<Result<std::uint64_t>> clear_queued_tasks(std::optional<std::string> task_type);
asio::awaitable<Result<std::uint64_t>> remove_queued_task(std::string task_id);

}
