/*
 * Records each update attempt as a success or failure row and derives from those rows whether an
 * update has to be forced. A report inserts its row, prunes what is too old and then computes the
 * status afresh, so the answer already includes the report. A success also deletes the failures,
 * which starts the count again. Time comes from the Clock passed in; the awaitable overloads
 * supply the system clock and run the blocking functions through on_blocking_pool.
 */
#include "src/storage/updater_guard.hpp"

#include "platform/time.hpp"
#include "src/records/white_space.hpp"
#include "src/storage/db.hpp"

namespace ombrix::storage {

std::string_view updater_guard_create_statement()
{
    return R"(CREATE TABLE IF NOT EXISTS "updater_guard_event" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "success" integer NOT NULL, "reason" text, "created_at" integer NOT NULL ))";
}

Result<void> init_updater_guard(Pool& pool, Clock const& clock)
{
    TRY_VOID(ensure_meta_table(pool));
    auto const version = TRY(get_table_version(pool, updater_guard_version_key));
    // Only an equal version returns early, and it does so without creating the table. A lower or a
    // higher one goes through the step below.
    if (version == updater_guard_version)
        return {};
    TRY_VOID(move_aside_and_create(pool, "updater_guard_events", updater_guard_create_statement(), clock()));
    // Written last, so a start that fails before this point goes through the same steps again next
    // time.
    return set_table_version(pool, updater_guard_version_key, updater_guard_version);
}

std::optional<std::string> normalize_update_reason(std::optional<std::string> const& reason)
{
    if (!reason)
        return std::nullopt;
    auto trimmed = records::trim_white_space(*reason);
    if (trimmed.empty())
        return std::nullopt;
    // Past this check the text has more than 512 bytes, so reading trimmed[cut] at index 512 stays
    // in range.
    if (trimmed.size() <= update_reason_max_bytes)
        return std::string(trimmed);
    // Back off continuation bytes so the cut never splits a character.
    std::size_t cut = update_reason_max_bytes;
    // Looks at the first byte to be dropped. If a two-byte character fills bytes 511 and 512, byte
    // 512 is a continuation byte, so cut falls to 511, a lead byte, and 511 bytes are kept.
    while (cut > 0 && (static_cast<unsigned char>(trimmed[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(trimmed.substr(0, cut));
}

namespace {

Result<void> insert_event(Pool& pool, bool success, std::optional<std::string> const& reason, std::int64_t now)
{
    TRY(pool.execute("INSERT INTO updater_guard_event (success, reason, created_at) VALUES (?1, ?2, ?3)",
        std::int32_t(success ? 1 : 0), reason, now));
    return {};
}

}

Result<void> prune_updater_guard_events(Pool& pool, Clock const& clock)
{
    auto const now = clock();
    // Failures go after 30 days and successes after 180. A failure exactly 30 days old stays,
    // which agrees with the >= in the count of updater_guard_status. One reading of the clock
    // serves both limits.
    TRY(pool.execute("DELETE FROM updater_guard_event WHERE (success = 0 AND created_at < ?1) OR (success = 1 AND created_at < ?2)",
        now - update_fail_window_ms, now - update_success_retention_ms));
    return {};
}

Result<records::UpdaterGuardStatus> updater_guard_status(Pool& pool, Clock const& clock)
{
    TRY_VOID(prune_updater_guard_events(pool, clock));
    // The clock is read again after the pruning, so the count applies its own cutoff and does not
    // rely on old failures being gone.
    auto const cutoff = clock() - update_fail_window_ms;
    records::UpdaterGuardStatus status;
    {
        auto query = TRY(pool.query("SELECT COUNT(id) FROM updater_guard_event WHERE success = 0 AND created_at >= ?1", cutoff));
        auto count = TRY(query.fetch_optional([](Row const& row) { return row.int64(0); }));
        status.effective_fail_count = count.value_or(0);
    }
    {
        auto query = TRY(pool.query("SELECT created_at FROM updater_guard_event WHERE success = 1 ORDER BY created_at DESC LIMIT 1"));
        auto newest = TRY(query.fetch_optional([](Row const& row) -> std::optional<std::int64_t> {
            // A value that is not an integer reads as no success rather than failing.
            if (row.type(0) != ColumnType::Integer)
                return std::nullopt;
            return row.int64(0);
        }));
        // There are two layers of optional: the outer is empty when there is no success row, the
        // inner when its value is not an integer. Both end as no last success.
        status.last_success_at_ms = newest.value_or(std::nullopt);
    }
    // 19 failures do not force an update, 20 do.
    status.should_force_update = status.effective_fail_count >= update_force_threshold;
    return status;
}

Result<records::UpdaterGuardStatus> report_update_success(Pool& pool, Clock const& clock)
{
    // Inserted before the failures are deleted: if this fails, the count that may force an update
    // is still there.
    TRY_VOID(insert_event(pool, true, std::nullopt, clock()));
    TRY(pool.execute("DELETE FROM updater_guard_event WHERE success = 0"));
    TRY_VOID(prune_updater_guard_events(pool, clock));
    return updater_guard_status(pool, clock);
}

Result<records::UpdaterGuardStatus> report_update_failure(Pool& pool, Clock const& clock, std::optional<std::string> const& reason)
{
    auto const normalized = normalize_update_reason(reason);
    // The reason is stored but plays no part in the status. The new row counts at once, so the
    // twentieth failure within the window is answered with should_force_update set.
    TRY_VOID(insert_event(pool, false, normalized, clock()));
    TRY_VOID(prune_updater_guard_events(pool, clock));
    return updater_guard_status(pool, clock);
}

Result<void> reset_updater_guard(Pool& pool)
{
    TRY(pool.execute("DELETE FROM updater_guard_event WHERE success = 0"));
    return {};
}

namespace {

Clock const system_clock = [] { return now_ms(); };

}

asio::awaitable<Result<records::UpdaterGuardStatus>> updater_guard_status()
{
    return on_blocking_pool("updater_guard_status", updater_guard_status, system_clock);
}

asio::awaitable<Result<records::UpdaterGuardStatus>> report_update_success()
{
    return on_blocking_pool("updater_guard_report_success", report_update_success, system_clock);
}

asio::awaitable<Result<records::UpdaterGuardStatus>> report_update_failure(std::optional<std::string> reason)
{
    return on_blocking_pool("updater_guard_report_failure", report_update_failure, system_clock, std::move(reason));
}

asio::awaitable<Result<void>> reset_updater_guard()
{
    return on_blocking_pool("updater_guard_reset", reset_updater_guard);
}

}
