// The favourite store and the sync ledger through the shipped command table, on a real
// database file.

#include "src/storage/favorite_commands.hpp"
#include "src/storage/favorite_sync.hpp"
#include "tests/support/task_storage.hpp"

#include <gmock/gmock.h>
#include <limits>
#include <map>

namespace {

using namespace ombrix;
using namespace ombrix::tests;

// Builds test texts from whole UTF-8 characters. std::string(n, c) repeats one byte only, so it
// cannot repeat "é" or "🎬". A count of zero gives an empty text.
std::string repeat(std::string_view text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// Each test starts with an empty favourites table. put and put_many write rows straight through
// the pool, so a test can choose times, states and versions freely. call then goes through the
// command table, and row reads back what is stored, including deleted rows that the plain listing
// leaves out.
class Favorites : public TaskStorage {
protected:
    void SetUp() override
    {
        // The base set-up has to run first, because the next lines use m_pool, which is not
        // created here.
        TaskStorage::SetUp();
        ASSERT_TRUE(storage::init_favorite_commands(*m_pool, [] { return now_ms(); }).has_value());
        // The tests compare exact counts and id lists, so the table must be empty whatever the
        // initialisation leaves in it.
        ASSERT_TRUE(m_pool->execute("DELETE FROM favorite_commands").has_value());
    }

    // Writes one row with the id as its title too (?1 is bound to both columns). A title other
    // than the id, seen later through row, therefore shows that a command has rewritten the row.
    // By default the row is live, synced and without a server version. A failed ASSERT here
    // returns from this helper only; the calling test carries on.
    void put(std::string const& id, std::int64_t updated_at, std::string const& state = "synced",
        std::optional<std::int64_t> version = std::nullopt, std::optional<std::int64_t> deleted_at = std::nullopt,
        std::int64_t created_at = 1)
    {
        ASSERT_TRUE(m_pool
                        ->execute("INSERT INTO favorite_commands (id, title, description, command, created_at, updated_at, "
                                  "deleted_at, sync_state, server_version, updated_by_device_id) "
                                  "VALUES (?1, ?1, NULL, 'ffmpeg -i a b', ?2, ?3, ?4, ?5, ?6, NULL)",
                            id, created_at, updated_at, deleted_at, state, version)
                        .has_value());
    }

    // A few columns of one row, as "updated_at|deleted_at|sync_state|server_version|title".
    std::string row(std::string const& id)
    {
        auto query = m_pool->query("SELECT updated_at, deleted_at, sync_state, server_version, title FROM favorite_commands "
                                   "WHERE id = ?1",
            id);
        auto found = query->fetch_optional([](storage::Row const& r) {
            // A null column is spelled "null", so it stays distinct from an empty text and the
            // string keeps its five fields.
            auto text = [&](int i) { return r.is_null(i) ? std::string("null") : std::string(r.text(i)); };
            return text(0) + "|" + text(1) + "|" + text(2) + "|" + text(3) + "|" + text(4);
        });
        // The outer check is for the read itself, the inner one for a row with this id. Either one
        // missing gives "none".
        return found && *found ? **found : "none";
    }

    // The ids in the order the answer lists them, so that ElementsAre checks the order as well as
    // the content. A failed answer becomes a single entry with its message, which matches no
    // expected id and shows up in the test's output.
    std::vector<std::string> ids(Answer const& answer)
    {
        std::vector<std::string> out;
        if (!answer.ok)
            return { "failed: " + answer.payload };
        for (auto const& item : Json::parse(answer.payload))
            out.push_back(item["id"]);
        return out;
    }

    // Inserts count rows in one transaction, so none of them is there unless the last step
    // commits. Row i has the time 1000 + i, so no two rows tie. The ids are padded to four digits,
    // so their text order is also their number order.
    void put_many(int count, int deleted_every = 0)
    {
        auto transaction = m_pool->begin();
        ASSERT_TRUE(transaction.has_value());
        for (int i = 0; i < count; ++i) {
            // Zero means no deleted rows, and it must be tested first, since i % 0 is undefined.
            // With any other value row 0 is deleted as well: for 4 these are rows 0, 4, 8 and so
            // on.
            bool const deleted = deleted_every && i % deleted_every == 0;
            ASSERT_TRUE(transaction
                            ->execute("INSERT INTO favorite_commands (id, title, command, created_at, updated_at, deleted_at, "
                                      "sync_state) VALUES (?1, 't', 'c', 1, ?2, ?3, ?4)",
                                fmt::format("r{:04}", i), 1000 + i, deleted ? std::optional<std::int64_t>(5) : std::nullopt,
                                deleted ? "pending_delete" : "pending_upsert")
                            .has_value());
        }
        ASSERT_TRUE(transaction->commit().has_value());
    }
};

TEST_F(Favorites, ListingsClampTheirPagesAndKeepTheirOrder)
{
    put_many(1201, 4); // 301 deleted (r0000, r0004, ... r1200), 900 live
    struct Case {
        int line;
        std::string command;
        Json args;
        std::size_t count;
    };
    // The 900 live and 1201 stored rows exceed every page cap, so a count of 200, 500 or 1000
    // comes from the clamp and not from running out of rows. A limit of 0 is raised to 1. Offsets
    // count only the rows a listing shows: offset 800 leaves 100 of 900 live rows, while offset
    // 1000 leaves 201 of 1201 with the deleted ones and none without them.
    Case const cases[] = {
        { __LINE__, "list_favorite_commands", Json::object(), 100 },
        { __LINE__, "list_favorite_commands", { { "limit", 0 } }, 1 },
        { __LINE__, "list_favorite_commands", { { "limit", 1000 } }, 200 },
        { __LINE__, "list_favorite_commands", { { "limit", 200 }, { "offset", 800 } }, 100 },
        { __LINE__, "list_favorite_commands", { { "offset", 5000 } }, 0 },
        { __LINE__, "list_favorite_commands_for_sync", Json::object(), 200 },
        { __LINE__, "list_favorite_commands_for_sync", { { "query", nullptr } }, 200 },
        { __LINE__, "list_favorite_commands_for_sync", { { "query", { { "limit", 800 } } } }, 500 },
        { __LINE__, "list_favorite_commands_for_sync", { { "query", { { "limit", 0 }, { "includeDeleted", true } } } }, 1 },
        { __LINE__, "list_favorite_commands_for_sync", { { "query", { { "limit", 500 }, { "offset", 1000 }, { "includeDeleted", true } } } }, 201 },
        { __LINE__, "list_favorite_commands_for_sync", { { "query", { { "offset", 1000 } } } }, 0 },
        { __LINE__, "list_pending_favorite_command_sync", Json::object(), 200 },
        { __LINE__, "list_pending_favorite_command_sync", { { "limit", 0 } }, 1 },
        { __LINE__, "list_pending_favorite_command_sync", { { "limit", 5000 } }, 1000 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        auto const answer = call(c.command, c.args);
        ASSERT_TRUE(answer.ok) << answer.payload;
        EXPECT_EQ(Json::parse(answer.payload).size(), c.count);
    }

    // Newest first; deleted rows only on request, in the same order; pending oldest first.
    EXPECT_THAT(ids(call("list_favorite_commands", { { "limit", 3 } })), ::testing::ElementsAre("r1199", "r1198", "r1197"));
    // r1200 is the newest row but a deleted one (1200 is divisible by 4). It leads here, while the
    // plain listing above starts at r1199.
    EXPECT_THAT(ids(call("list_favorite_commands_for_sync", { { "query", { { "limit", 2 }, { "includeDeleted", true } } } })),
        ::testing::ElementsAre("r1200", "r1199"));
    // Offset 1200 of 1201 rows, newest first, is the very last one: the oldest row, r0000, which
    // put_many deleted at time 5.
    auto const deleted = Json::parse(call("list_favorite_commands_for_sync", { { "query", { { "limit", 1 }, { "offset", 1200 },
                                                                                  { "includeDeleted", true } } } })
                                         .payload)[0];
    EXPECT_EQ(deleted["id"], "r0000");
    EXPECT_EQ(deleted["deletedAt"], 5);
    EXPECT_EQ(deleted["syncState"], "pending_delete");
    // The sync queue runs the other way, oldest change first, and it holds deletions without being
    // asked, since they too have to reach the server.
    EXPECT_THAT(ids(call("list_pending_favorite_command_sync", { { "limit", 2 } })), ::testing::ElementsAre("r0000", "r0001"));

    // A whole number that is merely too large for a page is clamped, as 5000 is above, but a value
    // that is no fitting count is refused: negative, fractional, given as text, or 4294967296, one
    // past the largest unsigned 32-bit number.
    for (auto const& [command, args] : std::vector<std::pair<std::string, Json>> {
             { "list_favorite_commands", { { "limit", -1 } } },
             { "list_favorite_commands", { { "offset", 0.5 } } },
             { "list_favorite_commands_for_sync", { { "query", { { "limit", 4294967296 } } } } },
             { "list_pending_favorite_command_sync", { { "limit", "5" } } },
         }) {
        SCOPED_TRACE(args.dump());
        auto const answer = call(command, args);
        EXPECT_FALSE(answer.ok);
        EXPECT_THAT(answer.payload, ::testing::StartsWith("invalid args `"));
    }
}

TEST_F(Favorites, TiesBreakOnCreationThenIdAsText)
{
    // These two share both of their times, so only the id decides, compared as text in descending
    // order: '9' sorts after '1', which puts fav-5-9 ahead of fav-5-10. Compared as numbers, the
    // order would be reversed. The row created earlier comes after both.
    put("fav-5-10", 7, "synced", std::nullopt, std::nullopt, 3);
    put("fav-5-9", 7, "synced", std::nullopt, std::nullopt, 3);
    put("older-created", 7, "synced", std::nullopt, std::nullopt, 2);
    put("newest", 8);
    EXPECT_THAT(ids(call("list_favorite_commands", Json::object())),
        ::testing::ElementsAre("newest", "fav-5-9", "fav-5-10", "older-created"));
    // The pending queue breaks its ties upwards: p-a comes before p-b at time 4, although p-b was
    // inserted first, and a deletion gets no special place. The four synced rows above do not
    // appear in it.
    put("p-b", 4, "pending_upsert");
    put("p-a", 4, "pending_delete", std::nullopt, 4);
    put("p-old", 3, "pending_upsert");
    EXPECT_THAT(ids(call("list_pending_favorite_command_sync", Json::object())), ::testing::ElementsAre("p-old", "p-a", "p-b"));
}

TEST_F(Favorites, CreateTrimsChecksAndCountsIds)
{
    // Trimming takes tabs and the ideographic space U+3000 as well as plain spaces, but leaves the
    // double spaces inside a text alone. A description of blanks only is stored as null, not as an
    // empty text.
    auto const first = call("create_favorite_command", { { "input", { { "title", " \t My  title\t" },
                                                                        { "command", "\t ffmpeg  -i  a.mp4 b.mp3 \u3000" },
                                                                        { "description", "   " } } } });
    ASSERT_TRUE(first.ok) << first.payload;
    auto const item = Json::parse(first.payload);
    EXPECT_EQ(item["title"], "My  title");
    EXPECT_EQ(item["command"], "ffmpeg  -i  a.mp4 b.mp3");
    EXPECT_EQ(item["description"], nullptr);
    EXPECT_EQ(item["createdAt"], item["updatedAt"]);
    EXPECT_EQ(item["syncState"], "pending_upsert");
    EXPECT_EQ(item["deletedAt"], nullptr);
    EXPECT_EQ(item["serverVersion"], nullptr);
    EXPECT_EQ(item["updatedByDeviceId"], nullptr);
    EXPECT_THAT(ids(call("list_favorite_commands", Json::object())), ::testing::ElementsAre(item["id"]));
    // As stored, so a listing returns what create returned.
    EXPECT_EQ(Json::parse(call("list_favorite_commands", Json::object()).payload)[0], item);

    // The counter at the end of an id: everything after its last '-'. An id without a number there
    // makes stoull throw, which fails the test.
    auto sequence = [](std::string const& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
    auto const second = Json::parse(call("create_favorite_command",
        { { "input", { { "title", "t" }, { "command", "c" }, { "description", " d " } } } })
                                        .payload);
    EXPECT_EQ(second["description"], "d");
    EXPECT_EQ(sequence(second["id"]), sequence(item["id"]) + 1);

    struct Case {
        int line;
        Json input;
        std::string error;
    };
    // The title is checked before the command, so an input with both blank, or both too long, is
    // answered for its title. Missing fields and wrong types are reported in the argument wording
    // instead. Forty "🎬" plus "a" are only 41 characters, but 40 × 2 + 1 = 81 code units, one over
    // the bound.
    Case const refused[] = {
        { __LINE__, { { "title", " " }, { "command", "\t" } }, "title is required" },
        { __LINE__, { { "title", "t" }, { "command", " \n " } }, "command is required" },
        { __LINE__, { { "title", "t" } }, "invalid args `input` for command `create_favorite_command`: missing field `command`" },
        { __LINE__, { { "title", 1 }, { "command", "c" } },
            "invalid args `input` for command `create_favorite_command`: invalid type: integer `1`, expected a string" },
        // Lengths count UTF-16 code units, as the page's fields do, after trimming.
        { __LINE__, { { "title", std::string(81, 'x') }, { "command", "c" } }, "title is longer than 80 characters" },
        { __LINE__, { { "title", repeat("🎬", 40) + "a" }, { "command", "c" } }, "title is longer than 80 characters" },
        { __LINE__, { { "title", "t" }, { "command", std::string(32769, 'c') } }, "command is longer than 32768 characters" },
        { __LINE__, { { "title", "t" }, { "command", "c" }, { "description", std::string(2001, 'd') } },
            "description is longer than 2000 characters" },
        { __LINE__, { { "title", std::string(1 << 20, 'x') }, { "command", std::string(1 << 20, 'c') } },
            "title is longer than 80 characters" },
    };
    for (auto const& c : refused) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(call("create_favorite_command", { { "input", c.input } }), failed(c.error));
    }
    // A refused title spends no id.
    auto const third = Json::parse(call("create_favorite_command", { { "input", { { "title", "t" }, { "command", "c" } } } }).payload);
    // None of the refusals above may have moved the counter, whichever check stopped them.
    EXPECT_EQ(sequence(third["id"]), sequence(second["id"]) + 1);

    // Texts right at their bounds are kept whole.
    Json const longest = { { "title", " " + repeat("é", 78) + "🎬 " }, { "command", std::string(32768, 'c') },
        { "description", "\t" + std::string(2000, 'd') } };
    // The title is 78 + 2 = 80 code units once trimmed, exactly the bound, yet 78 × 2 + 4 = 160
    // bytes long. A check that counted bytes, or measured before trimming, would refuse it.
    auto const kept = call("create_favorite_command", { { "input", longest } });
    // The payload repeats the whole command of 32768 characters, so a failure prints only its
    // beginning.
    ASSERT_TRUE(kept.ok) << kept.payload.substr(0, 200);
    EXPECT_EQ(Json::parse(kept.payload)["title"], repeat("é", 78) + "🎬");
}

TEST_F(Favorites, TextsCountAndCutByUtf16CodeUnits)
{
    struct Case {
        int line;
        std::string text;
        std::size_t max;
        std::size_t length;
        std::string prefix;
    };
    // A prefix never splits a surrogate pair: "a🎬b" cut to 2 units has room for only half of the
    // emoji and gives "a", while 3 units give "a🎬". It may still part a letter from its combining
    // accent, as "e" shows. Bytes that are not valid UTF-8 count as one unit each and are kept as
    // they are.
    Case const cases[] = {
        { __LINE__, "abc", 2, 3, "ab" },
        { __LINE__, "日本語", 2, 3, "日本" },
        { __LINE__, "a🎬b", 2, 4, "a" },
        { __LINE__, "a🎬b", 3, 4, "a🎬" },
        { __LINE__, "e\u0301x", 1, 3, "e" },
        { __LINE__, "\xff\xfe", 1, 2, "\xff" },
        { __LINE__, "", 0, 0, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(storage::utf16_length(c.text), c.length);
        EXPECT_EQ(storage::utf16_prefix(c.text, c.max), c.prefix);
    }
}

TEST_F(Favorites, RemoteChangesPastTheBoundsAreCutOrWithCommandsRefused)
{
    // Title and description are taken as Json so that a case can pass null. All items get the same
    // times, so they differ only in their texts.
    auto const item = [](std::string const& id, Json title, Json description, std::string command) {
        return Json { { "id", id }, { "title", std::move(title) }, { "description", std::move(description) },
            { "command", std::move(command) }, { "createdAt", 1 }, { "updatedAt", 2 }, { "syncState", "synced" } };
    };
    Json const items = Json::array({
        item("cut", std::string(79, 't') + "🎬", std::string(1 << 20, 'd'), "ffmpeg -version"),
        item("whole", std::string(80, 't'), nullptr, std::string(32768, 'c')),
        item("long-command", "t", nullptr, std::string(32769, 'c')),
    });
    // The answer counts the rows written. The item with the overlong command is left out without
    // failing the page; a command cut short would be a different command, whereas a shortened
    // title or description still serves.
    EXPECT_EQ(call("apply_remote_favorite_command_changes", { { "input", { { "items", items } } } }), ok("2"));
    auto const rows = Json::parse(call("list_favorite_commands", Json::object()).payload);
    ASSERT_EQ(rows.size(), 2u);
    std::map<std::string, Json> by_id;
    for (auto const& r : rows)
        by_id[r["id"]] = r;
    // The title came as 79 + 2 = 81 units. A cut at 80 would fall inside the emoji, so the whole
    // emoji goes and 79 units remain.
    EXPECT_EQ(by_id["cut"]["title"], std::string(79, 't'));
    EXPECT_EQ(by_id["cut"]["description"], std::string(2000, 'd'));
    EXPECT_EQ(by_id["whole"]["title"], std::string(80, 't'));
    EXPECT_EQ(by_id["whole"]["command"].get<std::string>().size(), 32768u);
    EXPECT_EQ(row("long-command"), "none");
}

TEST_F(Favorites, DeleteIsASoftDeleteByTrimmedId)
{
    put("keep", 1);
    put("gone", 1, "synced", 4);
    EXPECT_EQ(call("delete_favorite_command", { { "id", "  gone\t" } }), ok("null"));
    // Deleting an id that is not stored, or an empty one, succeeds and changes nothing, so a
    // repeated request does no harm. Leaving the argument out altogether is an error.
    EXPECT_EQ(call("delete_favorite_command", { { "id", "nobody" } }), ok("null"));
    EXPECT_EQ(call("delete_favorite_command", { { "id", "" } }), ok("null"));
    EXPECT_FALSE(call("delete_favorite_command", Json::object()).ok);
    auto const first = row("gone");
    // The time comes from the clock and cannot be known beforehand, so it is read from the row's
    // first field. The comparison then demands the same value in deleted_at, and that server
    // version 4 has survived the deletion.
    auto const time = first.substr(0, first.find('|'));
    EXPECT_EQ(first, time + "|" + time + "|pending_delete|4|gone");
    EXPECT_GT(std::stoll(time), 1);
    EXPECT_EQ(row("keep"), "1|null|synced|null|keep");
    EXPECT_THAT(ids(call("list_favorite_commands", Json::object())), ::testing::ElementsAre("keep"));

    // Times are in milliseconds. Without a pause both deletions could fall into the same one, and
    // the check below that the second stamps the row anew would fail by chance.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    EXPECT_EQ(call("delete_favorite_command", { { "id", "gone" } }), ok("null"));
    EXPECT_NE(row("gone"), first);
}

TEST_F(Favorites, AcknowledgementsMarkOnlyRowsStillAsPushed)
{
    put("a", 10, "pending_upsert");
    put("b", 20, "pending_delete", 3, 20);
    put("c", 30, "pending_upsert", 1);
    EXPECT_EQ(call("mark_favorite_commands_synced", { { "input", { { "acks", Json::array() } } } }), ok("0"));

    Json acks = Json::array({
        // As pushed: takes the server's values.
        { { "id", "a" }, { "serverVersion", 5 }, { "updatedAt", 11 }, { "updatedByDeviceId", "dev" },
            { "pushedUpdatedAt", 10 }, { "pushedSyncState", "pending_upsert" } },
        // Deleted after it was pushed as a live row: keeps its deletion pending, takes the version.
        { { "id", "b" }, { "serverVersion", 4 }, { "updatedAt", 15 }, { "deletedAt", nullptr },
            { "pushedUpdatedAt", 15 }, { "pushedSyncState", "pending_upsert" } },
        // Without a pushed state, an ack applies as it stands; null values keep the columns.
        { { "id", "c" } },
        { { "id", "c" } },
        { { "id", "nobody" }, { "pushedUpdatedAt", 1 }, { "pushedSyncState", "pending_upsert" } },
    });
    // Four acknowledgements found their row: a, b, and c twice. b counts although it stays
    // pending, and the unknown id counts for nothing.
    EXPECT_EQ(call("mark_favorite_commands_synced", { { "input", { { "acks", acks } } } }), ok("4"));
    EXPECT_EQ(row("a"), "11|null|synced|5|a");
    // The pushed state (time 15, live) no longer matches the row (time 20, deleted), so neither
    // the server's time nor its null deletion is taken. Only the version moves, from 3 to 4, and
    // the deletion is still in the queue to be pushed.
    EXPECT_EQ(row("b"), "20|20|pending_delete|4|b");
    EXPECT_EQ(row("c"), "30|null|synced|1|c");
    EXPECT_THAT(ids(call("list_pending_favorite_command_sync", Json::object())), ::testing::ElementsAre("b"));

    // A fractional time is refused rather than rounded, and the row keeps what the earlier
    // acknowledgement gave it.
    auto const fraction = call("mark_favorite_commands_synced", { { "input", { { "acks", { { { "id", "a" }, { "updatedAt", 1.5 } } } } } } });
    EXPECT_FALSE(fraction.ok);
    EXPECT_EQ(row("a"), "11|null|synced|5|a");
}

TEST_F(Favorites, RemoteChangesWinOnTimeThenVersion)
{
    struct Case {
        int line;
        std::int64_t local_time;
        std::optional<std::int64_t> local_version;
        std::int64_t remote_time;
        std::optional<std::int64_t> remote_version;
        bool written;
    };
    // The later time wins whatever the versions: 11 with version 1 beats 10 with version 7, and 9
    // with version 7 loses to 10 with version 1. At equal times the remote item wins unless its
    // version is lower, and two missing versions count as equal. The last case shows that negative
    // times are compared as numbers too.
    Case const cases[] = {
        { __LINE__, 10, std::nullopt, 10, std::nullopt, true },
        { __LINE__, 10, 4, 10, 3, false },
        { __LINE__, 10, 4, 10, 4, true },
        { __LINE__, 10, 1, 9, 7, false },
        { __LINE__, 10, 7, 11, 1, true },
        { __LINE__, 0, std::nullopt, -1, std::nullopt, false },
    };
    Json items = Json::array();
    int n = 0;
    for (auto const& c : cases) {
        auto const id = "x" + std::to_string(n++);
        put(id, c.local_time, "pending_upsert", c.local_version);
        // The title "remote" differs from the local one, which is the id, so it shows whose
        // content was kept. The items claim to be pending_upsert, yet what is taken from the
        // server has to be stored as synced.
        items.push_back({ { "id", id }, { "title", "remote" }, { "command", "ffmpeg -version" }, { "createdAt", 1 },
            { "updatedAt", c.remote_time }, { "syncState", "pending_upsert" }, { "serverVersion", c.remote_version ? Json(*c.remote_version) : Json(nullptr) } });
    }
    // A local time held as text reads as 0.
    ASSERT_TRUE(m_pool->execute("INSERT INTO favorite_commands (id, title, command, created_at, updated_at) "
                                "VALUES ('texty', 't', 'c', 1, 'soon')")
                    .has_value());
    items.push_back({ { "id", "texty" }, { "title", "remote" }, { "command", "c" }, { "createdAt", 1 }, { "updatedAt", 1 },
        { "syncState", "synced" } });
    // A tombstone for an unseen id; an item with a blank id is never stored.
    items.push_back({ { "id", "new-gone" }, { "title", "remote" }, { "command", "c" }, { "createdAt", 1 }, { "updatedAt", 3 },
        { "deletedAt", 3 }, { "syncState", "synced" }, { "serverVersion", 2 } });
    items.push_back({ { "id", " " }, { "title", "remote" }, { "command", "c" }, { "createdAt", 1 }, { "updatedAt", 3 },
        { "syncState", "synced" } });

    // Three of the cases are written, plus "texty" and "new-gone", which makes 5. The item with
    // the blank id is not counted.
    auto const expected = std::to_string(std::ranges::count_if(cases, &Case::written) + 2);
    EXPECT_EQ(call("apply_remote_favorite_command_changes", { { "input", { { "items", items } } } }), ok(expected));
    n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        auto const stored = row("x" + std::to_string(n++));
        // A row that was written ends in the remote version and title; one that kept its local
        // content ends in its own id instead.
        EXPECT_EQ(stored.ends_with("|synced|" + (c.remote_version ? std::to_string(*c.remote_version) : "null") + "|remote"),
            c.written)
            << stored;
    }
    // A pending local change that loses keeps its content and takes the server's newer version.
    EXPECT_EQ(row("x3"), "10|null|pending_upsert|7|x3");
    // Here the server's version 3 is older than the stored 4, so the version is not lowered.
    EXPECT_EQ(row("x1"), "10|null|pending_upsert|4|x1");
    EXPECT_EQ(row("texty"), "1|null|synced|null|remote");
    EXPECT_EQ(row("new-gone"), "3|3|synced|2|remote");
    // The blank id must be stored neither as it was sent nor trimmed to nothing.
    EXPECT_EQ(row(" "), "none");
    EXPECT_EQ(row(""), "none");

    // The same page again meets equal times and versions and writes the same values.
    auto const before = call("list_favorite_commands_for_sync", { { "query", { { "includeDeleted", true } } } });
    // Equal times and versions let the remote item win, so the count is 5 again, while the items
    // that lost before lose again. A page can therefore be applied twice, for instance when the
    // cursor was not saved after the first time.
    EXPECT_EQ(call("apply_remote_favorite_command_changes", { { "input", { { "items", items } } } }), ok(expected));
    EXPECT_EQ(call("list_favorite_commands_for_sync", { { "query", { { "includeDeleted", true } } } }), before);
    EXPECT_EQ(call("apply_remote_favorite_command_changes", { { "input", { { "items", Json::array() } } } }), ok("0"));
    EXPECT_FALSE(call("apply_remote_favorite_command_changes", { { "input", { { "items", { { { "id", "y" } } } } } } }).ok);
}

TEST_F(Favorites, ATimeOrVersionNoSigned64BitIntegerHoldsRefusesThePageUnwritten)
{
    // The page drops such entries before they come here; one that slips through must not be
    // stored wrapped or rounded.
    struct Case {
        int line;
        char const* key;
        Json value;
        bool ok;
    };
    // The first two values are the very ends of the signed 64-bit range and must pass. 1 << 63 is
    // 9223372036854775808, one past the maximum; wrapped, it would turn into the minimum and look
    // like a real value. ±1e300 arrive as floating-point numbers far outside the range.
    Case const cases[] = {
        { __LINE__, "updatedAt", Json(std::numeric_limits<std::int64_t>::max()), true },
        { __LINE__, "serverVersion", Json(std::numeric_limits<std::int64_t>::min()), true },
        { __LINE__, "updatedAt", Json(std::uint64_t(1) << 63), false },
        { __LINE__, "serverVersion", Json(std::uint64_t(1) << 63), false },
        { __LINE__, "updatedAt", Json(1e300), false },
        { __LINE__, "serverVersion", Json(-1e300), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        // Every case uses the id "big", so a row left by the case before would be taken for this
        // one's result.
        ASSERT_TRUE(m_pool->execute("DELETE FROM favorite_commands").has_value());
        Json item = { { "id", "big" }, { "title", "t" }, { "command", "c" }, { "createdAt", 1 }, { "updatedAt", 2 },
            { "syncState", "synced" } };
        // Replaces or adds the one field under test; the rest of the item is valid, so a refusal
        // can only come from that value.
        item[c.key] = c.value;
        auto const answer = call("apply_remote_favorite_command_changes", { { "input", { { "items", { item } } } } });
        EXPECT_EQ(answer.ok, c.ok) << answer.payload;
        EXPECT_EQ(row("big") != "none", c.ok);
    }
}

TEST_F(Favorites, TheCursorReadsStrictlyAndBelongsToItsAccount)
{
    EXPECT_EQ(call("get_favorite_command_sync_cursor", Json::object()), ok("0"));
    struct Case {
        int line;
        std::string stored;
        std::string read;
    };
    // The stored text is one optional sign followed by digits up to its end; leading zeros are
    // fine. Nothing is trimmed and no leading part is used, so " 1" and "12a" read as 0, not as 1
    // or 12. One past the largest signed 64-bit number also reads as 0 instead of wrapping or
    // stopping at the maximum.
    Case const cases[] = {
        { __LINE__, "42", "42" },
        { __LINE__, "-7", "-7" },
        { __LINE__, "+8", "8" },
        { __LINE__, "007", "7" },
        { __LINE__, " 1", "0" },
        { __LINE__, "12a", "0" },
        { __LINE__, "+", "0" },
        { __LINE__, "-", "0" },
        { __LINE__, "+-3", "0" },
        { __LINE__, "", "0" },
        { __LINE__, "9223372036854775807", "9223372036854775807" },
        { __LINE__, "9223372036854775808", "0" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        // Written straight into the table, since texts such as "12a" could not be stored through a
        // command that takes a number. From the second case on the key exists, so the insert has
        // to turn into an update.
        ASSERT_TRUE(m_pool->execute("INSERT INTO favorite_sync_meta(key, value) VALUES('favorite_commands_cursor', ?1) "
                                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                              c.stored)
                        .has_value());
        EXPECT_EQ(call("get_favorite_command_sync_cursor", Json::object()), ok(c.read));
    }

    EXPECT_EQ(call("set_favorite_command_sync_cursor", { { "input", { { "cursor", 90 }, { "account", "u1" } } } }), ok("null"));
    // A cursor may move backwards and below zero; the last one set simply replaces the one before.
    EXPECT_EQ(call("set_favorite_command_sync_cursor", { { "input", { { "cursor", -12 }, { "account", "u1" } } } }), ok("null"));
    EXPECT_EQ(call("get_favorite_command_sync_cursor", { { "account", "u1" } }), ok("-12"));
    // Another account reads 0 instead of a position that belongs to u1's changes. Asking without
    // an account returns the stored cursor, whoever set it.
    EXPECT_EQ(call("get_favorite_command_sync_cursor", { { "account", "u2" } }), ok("0"));
    EXPECT_EQ(call("get_favorite_command_sync_cursor", Json::object()), ok("-12"));
    EXPECT_EQ(call("set_favorite_command_sync_cursor", { { "input", { { "cursor", 3 }, { "account", "u2" } } } }), ok("null"));
    // There is one cursor, not one per account: setting it for u2 replaced u1's, so u1 reads 0
    // again.
    EXPECT_EQ(call("get_favorite_command_sync_cursor", { { "account", "u1" } }), ok("0"));
    EXPECT_EQ(call("get_favorite_command_sync_cursor", { { "account", "u2" } }), ok("3"));
    EXPECT_FALSE(call("set_favorite_command_sync_cursor", { { "input", { { "cursor", 1.5 } } } }).ok);
}

}
