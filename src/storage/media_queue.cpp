#include "src/storage/media_queue.hpp"

namespace ombrix::storage {

std::string_view media_queue_create_statement()
{
    return R"(CREATE TABLE "media_queue" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "task_data" text NOT NULL, "created_at" integer NOT NULL ))";
}

Result<void> init_media_queue(Pool& pool, Clock const& clock)
{
    TRY_VOID(ensure_meta_table(pool));
    auto const version = TRY(get_table_version(pool, media_queue_version_key));
    if (version == media_queue_version)
        return {};
    TRY_VOID(move_aside_and_create(pool, "media_queue", media_queue_create_statement(), clock()));
    return set_table_version(pool, media_queue_version_key, media_queue_version);
}

}
