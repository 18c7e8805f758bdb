#pragma once
// The update-guard events. Versioned under the plural key "updater_guard_events", which is
// also the (normally missing) table that an upgrade moves aside; the live table is the
// singular updater_guard_event and keeps its rows.

#include "platform/error.hpp"
#include "src/storage/schema.hpp"

#include <cstdint>
#include <string_view>

namespace ombrix::storage {

inline constexpr std::string_view updater_guard_version_key = "updater_guard_events";
inline constexpr std::int32_t updater_guard_version = 3;

std::string_view updater_guard_create_statement();

Result<void> init_updater_guard(Pool& pool, Clock const& clock);

}
