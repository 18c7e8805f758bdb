/*
 * Keeps submitted tasks as serialized text in media_queue, one row each. Start-up first brings the
 * table to the current version; after that tasks are inserted, cleared or removed. Removal by type
 * or id goes in two stages: matching_rows parses the whole queue and gathers row ids, then
 * delete_rows deletes those ids in one statement. The awaitable overloads hand the same work to
 * on_blocking_pool.
 */
#include "src/storage/media_queue.hpp"

#include "platform/time.hpp"
#include "src/records/white_space.hpp"
#include "src/storage/db.hpp"

namespace ombrix::storage {

std::string_view media_queue_create_statement()
{
    // AUTOINCREMENT keeps SQLite from giving a deleted row's id to a new one, so an id from
    // matching_rows cannot come to name a later task before delete_rows runs.
    return R"(CREATE TABLE "media_queue" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "task_data" text NOT NULL, "created_at" integer NOT NULL ))";
}

Result<void> init_media_queue(Pool& pool, Clock const& clock)
{
    TRY_VOID(ensure_meta_table(pool));
    auto const version = TRY(get_table_version(pool, media_queue_version_key));
    if (version == media_queue_version)
        return {};
    TRY_VOID(move_aside_and_create(pool, "media_queue", media_queue_create_statement(), clock()));
    // Recorded last: if the program ends before this, the next start still sees the old version
    // and rebuilds again, rather than trust a table that may not have been made.
    return set_table_version(pool, media_queue_version_key, media_queue_version);
}

}

namespace ombrix::storage {

namespace {

// The ids of the rows whose task matches, in id order; every row must parse.
template<typename Match>
Result<std::vector<std::int64_t>> matching_rows(Pool& pool, Match const& match)
{
    // Type and task id exist only inside task_data, so SQL cannot filter on them and every row is
    // read.
    auto query = TRY(pool.query("SELECT id, task_data FROM media_queue ORDER BY id ASC"));
    struct Scanned {
        std::int64_t id;
        Result<records::MediaTaskRequest> task;
    };
    auto rows = TRY(query.fetch_all([](Row const& row) {
        return Scanned { row.int64(0), records::MediaTaskRequest::deserialize(row.text(1)) };
    }));
    std::vector<std::int64_t> ids;
    for (auto& row : rows) {
        // Returning here, before the caller has any ids, is what keeps one unreadable row from
        // leading to a partial delete.
        if (!row.task)
            return std::unexpected(std::move(row.task).error());
        if (match(*row.task))
            ids.push_back(row.id);
    }
    return ids;
}

Result<std::uint64_t> delete_rows(Pool& pool, std::vector<std::int64_t> const& ids)
{
    if (ids.empty())
        return 0;
    std::string sql = "DELETE FROM media_queue WHERE id IN (";
    std::vector<Param> params;
    // One placeholder per id, bound in the same order: ids 4 and 9 give "IN (?, ?)".
    for (std::size_t i = 0; i < ids.size(); ++i) {
        sql += i == 0 ? "?" : ", ?";
        params.emplace_back(ids[i]);
    }
    sql += ")";
    auto connection = TRY(pool.acquire());
    auto statement = TRY(connection->query(sql));
    TRY_VOID(statement.bind_all(params));
    TRY(statement.execute());
    // The number of ids given, not SQLite's own count of deleted rows.
    return ids.size();
}

}

Result<void> insert_queued_task(Pool& pool, records::MediaTaskRequest const& task, std::int64_t now)
{
    TRY(pool.execute("INSERT INTO media_queue (task_data, created_at) VALUES (?1, ?2)", task.serialize(), now));
    return {};
}

Result<std::uint64_t> clear_queued_tasks(Pool& pool, std::optional<std::string> const& task_type)
{
    if (!task_type || records::is_blank(*task_type)) {
        std::int64_t count = 0;
        {
            // Scoped so that the query gives its connection back before the delete asks the pool
            // for one.
            auto query = TRY(pool.query("SELECT COUNT(id) FROM media_queue"));
            auto row = TRY(query.fetch_optional([](Row const& row) { return row.int64(0); }));
            count = row.value_or(0);
        }
        TRY(pool.execute("DELETE FROM media_queue"));
        return static_cast<std::uint64_t>(count);
    }
    auto ids = TRY(matching_rows(pool, [&](records::MediaTaskRequest const& task) { return task.task_type == *task_type; }));
    return delete_rows(pool, ids);
}

Result<std::uint64_t> remove_queued_task(Pool& pool, std::string const& task_id)
{
    auto ids = TRY(matching_rows(pool, [&](records::MediaTaskRequest const& task) { return task.task_id == task_id; }));
    return delete_rows(pool, ids);
}

asio::awaitable<Result<void>> insert_queued_task(records::MediaTaskRequest task)
{
    // The time is read when the call runs.
    auto call = [](Pool& pool, records::MediaTaskRequest const& task) { return insert_queued_task(pool, task, now_ms()); };
    // The arguments are owned and moved on, so the caller's task need not outlive the call.
    return on_blocking_pool("insert_queued_task", call, std::move(task));
}

asio::awaitable<Result<std::uint64_t>> clear_queued_tasks(std::optional<std::string> task_type)
{
    return on_blocking_pool("clear_queued_tasks", clear_queued_tasks, std::move(task_type));
}

asio::awaitable<Result<std::uint64_t>> remove_queued_task(std::string task_id)
{
    return on_blocking_pool("remove_queued_task", remove_queued_task, std::move(task_id));
}

}
