/*
 * Checks and fills in what the page sends, then leaves the work to the storage coroutines. The two
 * list commands share one storage query and differ in page size and in whether deleted rows may be
 * included. Creating a favourite has the most rules: its texts are trimmed, then checked, and only
 * then stored. The sync commands pass their batches and cursors on and return what storage
 * reports.
 */
#include "src/commands/favorites.hpp"

#include "src/records/white_space.hpp"
#include "src/storage/favorite_commands.hpp"
#include "src/storage/favorite_sync.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace ombrix::commands {

asio::awaitable<Result<FavoriteList>> list_favorite_commands(std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset)
{
    // No limit gives 100 rows; 0 is raised to 1 and 500 is cut to 200.
    auto const page = std::clamp<std::uint32_t>(limit.value_or(100), 1, 200);
    auto rows = co_await storage::list_favorite_commands_page(page, offset.value_or(0), false);
    co_return rows;
}

asio::awaitable<Result<FavoriteList>> list_favorite_commands_for_sync(std::optional<records::FavoriteSyncQuery> query)
{
    auto const q = query.value_or(records::FavoriteSyncQuery {});
    // Sync may take larger pages: 200 by default, up to 1000. A missing query counts as one with
    // no field set.
    auto const page = std::clamp<std::uint32_t>(q.limit.value_or(200), 1, 1000);
    auto rows = co_await storage::list_favorite_commands_page(page, q.offset.value_or(0), q.include_deleted.value_or(false));
    co_return rows;
}

asio::awaitable<Result<records::FavoriteCommandItem>> create_favorite_command(records::FavoriteCommandInput input)
{
    // Trimming comes before the checks, so a title of spaces is refused as empty and outer spaces
    // do not count towards the length.
    auto title = std::string(records::trim_white_space(input.title));
    auto command = std::string(records::trim_white_space(input.command));
    if (title.empty())
        co_return make_error(Code::invalid_argument, "title is required");
    if (command.empty())
        co_return make_error(Code::invalid_argument, "command is required");
    std::optional<std::string> description;
    // A blank description is stored as none, not as an empty text.
    if (input.description && !records::is_blank(*input.description))
        description = std::string(records::trim_white_space(*input.description));
    auto const too_long = [](std::string_view what, std::size_t max) {
        return make_error(Code::invalid_argument, fmt::format("{} is longer than {} characters", what, max));
    };
    // Length is counted in UTF-16 units, as JavaScript counts it: an emoji outside the basic plane
    // takes two. A text exactly at the maximum passes.
    if (storage::utf16_length(title) > storage::favorite_title_max)
        co_return too_long("title", storage::favorite_title_max);
    if (storage::utf16_length(command) > storage::favorite_command_max)
        co_return too_long("command", storage::favorite_command_max);
    if (description && storage::utf16_length(*description) > storage::favorite_description_max)
        co_return too_long("description", storage::favorite_description_max);
    auto item = co_await storage::insert_favorite_command(std::move(title), std::move(command), std::move(description));
    co_return item;
}

asio::awaitable<Result<std::monostate>> delete_favorite_command(std::string id)
{
    // The id is trimmed like the texts above, so stray spaces around it do not prevent a match.
    auto deleted = co_await storage::soft_delete_favorite_command(std::string(records::trim_white_space(id)));
    // Only a failure is passed on; a successful delete answers with an empty value, whatever
    // storage returned.
    CO_TRY(deleted);
    co_return std::monostate {};
}

asio::awaitable<Result<FavoriteList>> list_pending_favorite_command_sync(std::optional<std::uint32_t> limit)
{
    auto rows = co_await storage::list_pending_favorites(limit.value_or(200));
    co_return rows;
}

asio::awaitable<Result<std::uint64_t>> mark_favorite_commands_synced(records::FavoriteSyncAckInput input)
{
    auto marked = co_await storage::mark_favorites_synced(std::move(input.acks));
    co_return marked;
}

asio::awaitable<Result<std::uint64_t>> apply_remote_favorite_command_changes(records::FavoriteSyncApplyRemoteInput input)
{
    auto applied = co_await storage::apply_remote_favorites(std::move(input.items));
    co_return applied;
}

asio::awaitable<Result<std::int64_t>> get_favorite_command_sync_cursor(std::optional<std::string> account)
{
    // A missing account is handed on as missing; no default is chosen here.
    auto cursor = co_await storage::favorite_sync_cursor(std::move(account));
    co_return cursor;
}

asio::awaitable<Result<std::monostate>> set_favorite_command_sync_cursor(records::FavoriteSyncCursorInput input)
{
    auto stored = co_await storage::set_favorite_sync_cursor(input.cursor, std::move(input.account));
    CO_TRY(stored);
    co_return std::monostate {};
}

}
