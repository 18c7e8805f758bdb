#include "src/storage/task_history.hpp"

namespace ombrix::storage {

std::string_view task_history_create_statement()
{
    return R"(CREATE TABLE IF NOT EXISTS "task_history" ( "id" text NOT NULL PRIMARY KEY, "task_type" text NOT NULL, "status" text NOT NULL, "input_path" text NOT NULL, "output_path" text, "created_at" integer NOT NULL, "finished_at" integer NOT NULL, "error_message" text, "task_data" text NOT NULL, "command_line" text ))";
}

Result<void> init_task_history(Pool& pool)
{
    TRY_VOID(ensure_meta_table(pool));
    auto const version = TRY(get_table_version(pool, task_history_version_key));
    if (version < task_history_version)
        TRY_VOID(pool.execute("DROP TABLE IF EXISTS task_history"));
    TRY_VOID(pool.execute(task_history_create_statement()));
    return set_table_version(pool, task_history_version_key, task_history_version);
}

Result<std::uint64_t> mark_stale_tasks_interrupted(Pool& pool, std::int64_t max_age_ms, std::int64_t now)
{
    return pool.execute("UPDATE task_history SET status = 'error', error_message = 'Task interrupted', finished_at = ?1 "
                        "WHERE status IN ('processing', 'idle') AND created_at < ?2",
        now, now - max_age_ms);
}

}
