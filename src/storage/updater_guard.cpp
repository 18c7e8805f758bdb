#include "src/storage/updater_guard.hpp"

namespace ombrix::storage {

std::string_view updater_guard_create_statement()
{
    return R"(CREATE TABLE IF NOT EXISTS "updater_guard_event" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "success" integer NOT NULL, "reason" text, "created_at" integer NOT NULL ))";
}

Result<void> init_updater_guard(Pool& pool, Clock const& clock)
{
    TRY_VOID(ensure_meta_table(pool));
    auto const version = TRY(get_table_version(pool, updater_guard_version_key));
    if (version == updater_guard_version)
        return {};
    TRY_VOID(move_aside_and_create(pool, "updater_guard_events", updater_guard_create_statement(), clock()));
    return set_table_version(pool, updater_guard_version_key, updater_guard_version);
}

}
