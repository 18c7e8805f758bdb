#pragma once
// The persisted task queue. Its schema is versioned: another version is moved aside.

#include "platform/error.hpp"
#include "src/storage/schema.hpp"

#include <cstdint>
#include <string_view>

namespace ombrix::storage {

inline constexpr std::string_view media_queue_version_key = "media_queue";
inline constexpr std::int32_t media_queue_version = 1;

std::string_view media_queue_create_statement();

// At version 1 nothing runs (not even a create); otherwise the table is moved aside to
// media_queue_<ms>, created empty, and version 1 recorded after the commit.
Result<void> init_media_queue(Pool& pool, Clock const& clock);

}
