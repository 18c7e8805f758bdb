#pragma once
// The update guard's commands: the page reports every update check, and the guard answers
// whether an update must be forced.

#include "platform/error.hpp"
#include "src/records/auth_records.hpp"

#include <asio.hpp>
#include <optional>
#include <string>
#include <variant>

namespace ombrix::commands {

asio::awaitable<Result<records::UpdaterGuardStatus>> updater_guard_report_success();
asio::awaitable<Result<records::UpdaterGuardStatus>> updater_guard_report_failure(std::optional<std::string> reason);
asio::awaitable<Result<std::monostate>> updater_guard_reset();
asio::awaitable<Result<records::UpdaterGuardStatus>> updater_guard_get_status();

}
