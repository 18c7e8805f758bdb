#pragma once
// The update-guard events. Versioned under the plural key "updater_guard_events", which is
// also the (normally missing) table that an upgrade moves aside; the live table is the
// singular updater_guard_event and keeps its rows.
//
// The guard keeps nothing in memory: every status is computed from the table, and every
// statement runs on its own (no transaction), so concurrent reports interleave.

#include "platform/error.hpp"
#include "src/records/auth_records.hpp"
#include "src/storage/schema.hpp"

#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::storage {

inline constexpr std::string_view updater_guard_version_key = versioned_family("updater_guard_events").key;
inline constexpr std::int32_t updater_guard_version = versioned_family("updater_guard_events").version;

// Failures younger than the window count (older ones are deleted); successes are kept for
// the retention; a count at or above the threshold forces an update.
inline constexpr std::int64_t update_fail_window_ms = 2'592'000'000;
inline constexpr std::int64_t update_success_retention_ms = 15'552'000'000;
inline constexpr std::int64_t update_force_threshold = 20;
inline constexpr std::size_t update_reason_max_bytes = 512;

std::string_view updater_guard_create_statement();

Result<void> init_updater_guard(Pool& pool, Clock const& clock);

// Trimmed of white space at both ends, empty -> none, then cut to at most 512 bytes on a
// character boundary (the cut is not trimmed again).
std::optional<std::string> normalize_update_reason(std::optional<std::string> const& reason);

Result<void> prune_updater_guard_events(Pool& pool, Clock const& clock);
Result<records::UpdaterGuardStatus> updater_guard_status(Pool& pool, Clock const& clock);
Result<records::UpdaterGuardStatus> report_update_success(Pool& pool, Clock const& clock);
Result<records::UpdaterGuardStatus> report_update_failure(Pool& pool, Clock const& clock, std::optional<std::string> const& reason);
// Deletes every failure; successes stay and nothing is pruned.
Result<void> reset_updater_guard(Pool& pool);

asio::awaitable<Result<records::UpdaterGuardStatus>> updater_guard_status();
asio::awaitable<Result<records::UpdaterGuardStatus>> report_update_success();
asio::awaitable<Result<records::UpdaterGuardStatus>> report_update_failure(std::optional<std::string> reason);
asio::awaitable<Result<void>> reset_updater_guard();

}
