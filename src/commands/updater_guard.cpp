/*
 * Each command awaits one storage call and keeps no state of its own, so the guard's status lives
 * behind the storage layer. Three return the status that storage hands back; the reset returns
 * only success or the error.
 */
#include "src/commands/updater_guard.hpp"

#include "src/storage/updater_guard.hpp"

namespace ombrix::commands {

asio::awaitable<Result<records::UpdaterGuardStatus>> updater_guard_report_success()
{
    auto status = co_await storage::report_update_success();
    co_return status;
}

asio::awaitable<Result<records::UpdaterGuardStatus>> updater_guard_report_failure(std::optional<std::string> reason)
{
    auto status = co_await storage::report_update_failure(std::move(reason));
    co_return status;
}

asio::awaitable<Result<std::monostate>> updater_guard_reset()
{
    auto reset = co_await storage::reset_updater_guard();
    CO_TRY(reset);
    co_return std::monostate {};
}

asio::awaitable<Result<records::UpdaterGuardStatus>> updater_guard_get_status()
{
    auto status = co_await storage::updater_guard_status();
    co_return status;
}

}
