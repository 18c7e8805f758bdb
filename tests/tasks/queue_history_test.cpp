/*
 * Checks the text rules of a task and the calls on its two tables, media_queue for waiting tasks
 * and task_history for ended ones. The pure functions are compared directly against tables of
 * cases, each row carrying its own __LINE__ so that a failure points to the row and not to the
 * loop. The rest goes through call() with a command name and JSON arguments, and compares the
 * whole answer, the error text included, or reads the tables back through the pool. Rows inside a
 * test share one database, so where a command deletes, the order of the rows is part of the test.
 */
#include "src/commands/tasks.hpp"
#include "src/task/command.hpp"
#include "src/task/files.hpp"
#include "src/task/runner.hpp"
#include "framework/log/log.hpp"
#include "tests/support/files.hpp"
#include "tests/support/task_storage.hpp"
#include "tests/support/temp_dir.hpp"

#include <gmock/gmock.h>

namespace {

using namespace ombrix;
using namespace ombrix::tests;
using records::MediaTaskRequest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

TEST(TaskText, QuotingOutputPathsFoldersAndMediaKinds)
{
    // An empty argument is shown as nothing at all, not as a pair of quotes; that is why the
    // command line at the end of this group has two spaces after -i.
    EXPECT_EQ(task::quote_arg(""), "");
    EXPECT_EQ(task::quote_arg("plain\\path"), "plain\\path");
    // Whitespace, a tab included, brings the quotes; a backslash alone does not.
    EXPECT_EQ(task::quote_arg("a b"), "\"a b\"");
    EXPECT_EQ(task::quote_arg("tab\there"), "\"tab\there\"");
    // A double quote also brings the quotes and is itself escaped with a backslash, though the
    // argument holds no space.
    EXPECT_EQ(task::quote_arg("drawtext=text=\"hi\""), "\"drawtext=text=\\\"hi\\\"\"");
    EXPECT_EQ(task::display_command_line("/usr/bin/ffmpeg", { "-i", "", "my file.mp4" }), "/usr/bin/ffmpeg -i  \"my file.mp4\"");

    // The folder the child runs in ("" for ours), or the error of a task that cannot start.
    struct PathRow {
        // The expected values of two functions called on the same task: output comes from
        // task_output_path, folder from working_folder.
        int line;
        std::optional<std::string> output_path;
        std::vector<std::string> args;
        // The output path as the task gave it, spaces kept. Where output_path is absent or blank
        // it is the last argument instead, also untrimmed, and nothing when that argument is blank
        // or there is none: "  " with a last word " last " gives " last ".
        std::optional<std::string> output;
        std::string folder;
    };
    // The folder comes from output_path alone. A path taken from the last argument gives no
    // folder, and neither does a bare name such as x.mp4. "/x.mp4" gives "/", while "/" on its own
    // gives none.
    PathRow const paths[] = {
        { __LINE__, std::nullopt, { "-i", "a", "out.mp4" }, "out.mp4", "" },
        { __LINE__, "/usr/share/x.mp4", { "-y" }, "/usr/share/x.mp4", "/usr/share" },
        // The path is trimmed; its folder is the one the child runs in, whatever the words.
        { __LINE__, " /usr/share/x.mp4 ", {}, " /usr/share/x.mp4 ", "/usr/share" },
        { __LINE__, "/usr/share/ lead.wav", {}, "/usr/share/ lead.wav", "/usr/share" },
        // A folder that is not there is no start: the command's relative names would land in ours.
        { __LINE__, "/usr/share/hls/out.m3u8", { "-i", "a", "hls/out.m3u8" }, "/usr/share/hls/out.m3u8",
            "error: the output folder /usr/share/hls does not exist" },
        { __LINE__, "/usr/share/no-such-folder/hls/out.m3u8", { "-i", "a", "/usr/share/no-such-folder/hls/out.m3u8" },
            "/usr/share/no-such-folder/hls/out.m3u8", "error: the output folder /usr/share/no-such-folder/hls does not exist" },
        { __LINE__, "/ombrix-no-such-folder/x.mp4", {}, "/ombrix-no-such-folder/x.mp4", "error: the output folder /ombrix-no-such-folder does not exist" },
        { __LINE__, "ombrix-no-such-folder/x.mp4", {}, "ombrix-no-such-folder/x.mp4", "error: the output folder ombrix-no-such-folder does not exist" },
        // One FFmpeg makes (a variant's): the nearest folder of it that is there.
        { __LINE__, "/usr/share/v_%v/out.m3u8", {}, "/usr/share/v_%v/out.m3u8", "/usr/share" },
        { __LINE__, "file:/usr/share/x.mp4", {}, "file:/usr/share/x.mp4", "/usr/share" },
        // A folder's own path, for a command that names no output file.
        { __LINE__, "/usr/share/", { "-f", "null", "-" }, "/usr/share/", "/usr/share" },
        { __LINE__, " /usr/share// ", { "-f", "null", "-" }, " /usr/share// ", "/usr/share" },
        // A URL names no folder: the child runs in ours.
        { __LINE__, "rtmp://127.0.0.1/live/key", {}, "rtmp://127.0.0.1/live/key", "" },
        { __LINE__, "srt+x.1://host:9000/a/b", {}, "srt+x.1://host:9000/a/b", "" },
        { __LINE__, " srt+x.1://host:9000/a/b ", {}, " srt+x.1://host:9000/a/b ", "" },
        // FFmpeg takes any scheme before ":" as a protocol's name, and fails on one it does not know.
        { __LINE__, "1rtmp://host/live/key", {}, "1rtmp://host/live/key", "" },
        { __LINE__, "md5:/usr/share/x.md5", {}, "md5:/usr/share/x.md5", "" },
        { __LINE__, std::nullopt, { "-f", "mpegts", "udp://127.0.0.1:1234" }, "udp://127.0.0.1:1234", "" },
        { __LINE__, "/etc/hostname/x.mp4", {}, "/etc/hostname/x.mp4", "error: the output folder /etc/hostname is not a folder" },
        { __LINE__, "x.mp4", {}, "x.mp4", "" },
        { __LINE__, "  ", { "-i", "a", " last " }, " last ", "" },
        { __LINE__, std::nullopt, { "-i", "a", "  " }, std::nullopt, "" },
        { __LINE__, std::nullopt, {}, std::nullopt, "" },
        { __LINE__, "/x.mp4", {}, "/x.mp4", "/" },
        { __LINE__, "/", {}, "/", "" },
        { __LINE__, "a//b/", {}, "a//b/", "error: the output folder a//b does not exist" },
        // Only "/" separates folders here.
        { __LINE__, "C:\\out\\x.mp4", {}, "C:\\out\\x.mp4", "" },
    };
    for (auto const& row : paths) {
        SCOPED_TRACE(row.line);
        MediaTaskRequest task { .args = row.args, .output_path = row.output_path };
        EXPECT_EQ(task::task_output_path(task), row.output);
        auto folder = task::working_folder(task);
        // Folds three outcomes into one string to compare: a folder, "" for a task that names
        // none, and "error: " before the message when the task cannot start. An error can
        // therefore not pass for a missing folder.
        EXPECT_EQ(folder ? folder->value_or("") : "error: " + folder.error().message, row.folder);
    }

    struct KindRow {
        int line;
        // May hold several paths separated by ";", or nothing.
        std::optional<std::string> input;
        std::string kind;
    };
    // The first part that is not blank decides, trimmed, and its extension is compared without
    // regard to case: "/in/a.jpg ; /in/b.mp4" is an image although a video follows, and " ; b.mp3"
    // skips the empty part and is audio. Without a usable extension the answer is video, which
    // takes in a name that is just ".gif", one that ends in a dot, and no input at all. A closing
    // slash does not hide the extension of a.flac.
    KindRow const kinds[] = {
        { __LINE__, "C:\\in\\song.MP3", "audio" },
        { __LINE__, "/in/a.jpg ; /in/b.mp4", "image" },
        { __LINE__, " ; b.mp3", "audio" },
        { __LINE__, "C:\\in\\clip", "video" },
        { __LINE__, ".gif", "video" },
        { __LINE__, "photo.JPEG", "image" },
        { __LINE__, "anim.Gif", "gif" },
        { __LINE__, "name.", "video" },
        { __LINE__, "/music/..", "video" },
        { __LINE__, "/music/a.flac/", "audio" },
        { __LINE__, std::nullopt, "video" },
    };
    for (auto const& row : kinds) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(task::classify_media_file(row.input), row.kind);
    }
}

using Queue = TaskStorage;

// Storing is not one transaction over the whole call: rows written before the failure stay, the
// ones after it are not tried, and no task of the call is started.
TEST_F(Queue, SubmissionStoresEveryRowOrStopsAtTheFirstFailure)
{
    // An empty list is a success that stored nothing; the payload is the number of tasks taken.
    EXPECT_EQ(call("cli_task_submit", { { "tasks", Json::array() } }), ok("0"));
    EXPECT_EQ(call("cli_task_submit", { { "tasks", Json::array({ { { "task_id", "x" }, { "command", "c" } } }) } }),
        failed("invalid args `tasks` for command `cli_task_submit`: missing field `task_type`"));

    // The database refuses the second task; the first stays queued and nothing runs.
    ASSERT_TRUE(m_pool->execute("CREATE TRIGGER refuse BEFORE INSERT ON media_queue WHEN NEW.task_data LIKE '%\"t2\"%' "
                                "BEGIN SELECT RAISE(ABORT, 'queue full'); END")
                    .has_value());
    // The trigger looks for "t2" with its JSON quotes in the stored task, so it fires on the
    // second insert and leaves t1 and t3 alone.
    auto tasks = Json::array();
    for (auto id : { "t1", "t2", "t3" })
        tasks.push_back({ { "task_id", id }, { "task_type", "ffmpeg" }, { "command", "/bin/true" } });
    auto answer = call("cli_task_submit", { { "tasks", tasks }, { "priority", "high" } });
    EXPECT_FALSE(answer.ok);
    EXPECT_THAT(answer.payload, ::testing::HasSubstr("queue full"));
    // t1 was stored before the refusal; t3 would have been accepted, but its turn did not come.
    EXPECT_THAT(queued_task_ids(), ElementsAre("t1"));
    // The stored t1 must not have been started either, so it is in neither the running set nor the
    // recorded events.
    EXPECT_FALSE(task::RunningTasks::global().contains("t1"));
    EXPECT_TRUE(m_recorder->of_task("t1").empty());
}

TEST_F(Queue, ClearAndCancelActOnQueuedRowsOnly)
{
    // ASSERT in a lambda returns from the lambda alone, so a failed insert is reported and the
    // test goes on; the lambda has to return void for it to compile.
    auto insert = [&](std::string id, std::string type) {
        MediaTaskRequest task { .task_id = std::move(id), .task_type = std::move(type), .command = "c" };
        ASSERT_TRUE(storage::insert_queued_task(*m_pool, task, 1).has_value());
    };
    insert("a", "ffmpeg");
    insert("b", "convert-mp4");
    // The same id twice on purpose: one cancel has to remove both rows.
    insert("a", "ffmpeg");
    insert("c", "ffmpeg ");

    struct Row {
        int line;
        std::string command;
        Json args;
        Answer answer;
        // The ids still queued after this row's command, in queue order; it carries over to the
        // next row.
        std::vector<std::string> left;
    };
    // The id is compared as given, so " a" finds nothing, and cancelling an id that is not queued
    // still answers null. A clear answers with the number of rows removed: by the time "ffmpeg "
    // is cleared both a's are gone, and the 1 is c. A taskType of spaces counts as no filter and
    // removes b, whatever its type.
    Row const rows[] = {
        { __LINE__, "media_task_clear_by_type", { { "taskType", "nothing" } }, ok("0"), { "a", "b", "a", "c" } },
        { __LINE__, "media_task_cancel_task", { { "id", " a" } }, ok("null"), { "a", "b", "a", "c" } },
        { __LINE__, "media_task_cancel_task", { { "id", "a" } }, ok("null"), { "b", "c" } },
        { __LINE__, "media_task_cancel_task", { { "id", "nobody" } }, ok("null"), { "b", "c" } },
        { __LINE__, "media_task_clear_by_type", { { "taskType", "ffmpeg " } }, ok("1"), { "b" } },
        { __LINE__, "media_task_cancel_task", Json::object(),
            failed("invalid args `id` for command `media_task_cancel_task`: command media_task_cancel_task missing required key id"),
            { "b" } },
        { __LINE__, "media_task_clear_by_type_with_stop", { { "taskType", "  " }, { "stopRunning", false } }, ok("1"), {} },
        { __LINE__, "media_task_clear_by_type", Json::object(), ok("0"), {} },
    };
    // These must run in the order written, since each starts from the queue the one before left.
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(call(row.command, row.args), row.answer);
        EXPECT_THAT(queued_task_ids(), ElementsAreArray(row.left));
    }

    // A row that does not parse blocks the filtered operations until an unfiltered clear.
    insert("d", "ffmpeg");
    // Written straight into the table, because insert_queued_task takes a task and could not
    // produce text that is not JSON.
    ASSERT_TRUE(m_pool->execute("INSERT INTO media_queue (task_data, created_at) VALUES ('not json', 1)").has_value());
    auto filtered = call("media_task_clear_by_type", { { "taskType", "ffmpeg" } });
    EXPECT_FALSE(filtered.ok);
    EXPECT_FALSE(filtered.payload.empty());
    // The cancel has to read each stored task to compare ids, so it stops at the same row with the
    // same error as the filtered clear, though d itself is well formed.
    EXPECT_EQ(call("media_task_cancel_task", { { "id", "d" } }), filtered);
    // 2 counts d and the broken row, which also shows that the two failed calls removed nothing.
    EXPECT_EQ(call("media_task_clear_by_type", Json::object()), ok("2"));
}

// Fixture for the history tests: add() writes rows straight to the table without running a task,
// and ids() reduces an answer to the ids in the order they came, which is what the sorting and
// paging tests compare.
class History : public TaskStorage {
protected:
    void add(std::string id, std::string type, std::string status, std::string input, std::optional<std::string> output,
        std::int64_t created)
    {
        // finished_at is always created + 1, so ordering by either time gives the same result in
        // these tests. No command line or error message is set.
        records::TaskHistoryItem row { .id = std::move(id), .task_type = std::move(type), .status = std::move(status),
            .input_path = std::move(input), .output_path = std::move(output), .created_at = created,
            .finished_at = created + 1, .task_data = "{}" };
        ASSERT_TRUE(storage::record_task_history(*m_pool, row).has_value());
    }

    std::vector<std::string> ids(Answer const& answer)
    {
        // A failed call is reported here and yields an empty list, since its payload is an error
        // text and not JSON. A row that expects no ids therefore still fails when the call itself
        // failed.
        EXPECT_TRUE(answer.ok) << answer.payload;
        std::vector<std::string> found;
        if (answer.ok)
            for (auto const& item : Json::parse(answer.payload))
                found.push_back(item["id"]);
        return found;
    }
};

// Reads one set of five rows through many argument sets; nothing is changed between them, so these
// rows may stand in any order.
TEST_F(History, PagesSortsTypesAndKeywords)
{
    add("h1", "convert-mp4", "finished", "/in/One.mov", "/out/b.mp4", 100);
    add("h2", "convert", "finished", "/in/two.mov", "/out/a.mp4", 200);
    // No output, and the same created_at as h4: it shows where a null sorts and how a tie is
    // settled. The tie follows the sort direction, h4 before h3 when descending and h3 before h4
    // when ascending.
    add("h3", "compress-x", "error", "/in/3_x.mov", std::nullopt, 300);
    // The capital É tests case folding outside ASCII, and the "%" in the output is a wildcard of
    // SQL's LIKE.
    add("h4", "ffmpeg", "finished", "/in/ÉCOLE.mov", "/out/c%d.mp4", 300);
    // An empty type is a value that can be asked for, and the output has the same name as h2's.
    add("h5", "", "finished", "/in/e.mov", "/out/a.mp4", 50);

    struct Row {
        int line;
        Json args;
        // Ids in the order the page must show them.
        std::vector<std::string> expected;
    };
    // A taskType finds the types that extend it: "convert" gives convert-mp4 but not the bare
    // convert of h2, which is why "a.mp4" with "convert" finds nothing. It is neither trimmed nor
    // case-folded. A keyword is trimmed, looks in both paths and ignores case for ASCII letters
    // only, so "école" misses ÉCOLE. Its "_" still matches any one character, as "t_o" finds
    // two.mov. Sort words are trimmed and case-folded, and an unknown order means descending.
    // "name" sorts by the output's name here, with a null output lowest.
    Row const rows[] = {
        { __LINE__, Json::object(), { "h4", "h3", "h2", "h1", "h5" } },
        { __LINE__, { { "sortOrder", "  ASC " } }, { "h5", "h1", "h2", "h3", "h4" } },
        { __LINE__, { { "sortOrder", "up" } }, { "h4", "h3", "h2", "h1", "h5" } },
        { __LINE__, { { "sortBy", " Output_Name" }, { "sortOrder", "asc" } }, { "h3", "h2", "h5", "h1", "h4" } },
        { __LINE__, { { "sortBy", "name" } }, { "h4", "h1", "h5", "h2", "h3" } },
        { __LINE__, { { "sortBy", "created_at" }, { "limit", 2 } }, { "h4", "h3" } },
        { __LINE__, { { "limit", 0 } }, { "h4" } },
        { __LINE__, { { "limit", 2 }, { "offset", 2 } }, { "h2", "h1" } },
        { __LINE__, { { "offset", 99 } }, {} },
        { __LINE__, { { "taskType", "convert" } }, { "h1" } },
        { __LINE__, { { "taskType", "compress" } }, { "h3" } },
        { __LINE__, { { "taskType", "Convert" } }, {} },
        { __LINE__, { { "taskType", " convert" } }, {} },
        { __LINE__, { { "taskType", "" } }, { "h5" } },
        { __LINE__, { { "taskType", nullptr } }, { "h4", "h3", "h2", "h1", "h5" } },
        { __LINE__, { { "keyword", "   " } }, { "h4", "h3", "h2", "h1", "h5" } },
        { __LINE__, { { "keyword", " ONE " } }, { "h1" } },
        { __LINE__, { { "keyword", "école" } }, {} },
        { __LINE__, { { "keyword", "ÉCOLE" } }, { "h4" } },
        { __LINE__, { { "keyword", "3_x" } }, { "h3" } },
        { __LINE__, { { "keyword", "t_o" } }, { "h2" } },
        { __LINE__, { { "keyword", "c%d" } }, { "h4" } },
        { __LINE__, { { "keyword", "a.mp4" }, { "taskType", "convert" } }, {} },
        { __LINE__, { { "keyword", "a.mp4" } }, { "h2", "h5" } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_THAT(ids(call("get_task_history", row.args)), ElementsAreArray(row.expected));
    }

    // The exact text pins the names and order of the fields, and that an absent output or error is
    // sent as null and not left out. The stored task_data is not among them.
    EXPECT_EQ(call("get_task_history", { { "keyword", "3_x" } }).payload,
        R"([{"id":"h3","task_type":"compress-x","status":"error","input_path":"/in/3_x.mov","output_path":null,"created_at":300,"finished_at":301,"error_message":null}])");

    struct Rejected {
        int line;
        Json args;
        std::string message;
    };
    // Numbers must fit an unsigned 32-bit integer: 4294967296 is 2^32, one past the largest. The
    // text "1" is not converted to a number.
    Rejected const rejected[] = {
        { __LINE__, { { "limit", -1 } }, "invalid args `limit` for command `get_task_history`: " },
        { __LINE__, { { "limit", 1.5 } }, "invalid args `limit` for command `get_task_history`: " },
        { __LINE__, { { "limit", 4294967296 } }, "invalid args `limit` for command `get_task_history`: " },
        { __LINE__, { { "offset", "1" } }, "invalid args `offset` for command `get_task_history`: " },
        { __LINE__, { { "keyword", 3 } }, "invalid args `keyword` for command `get_task_history`: " },
    };
    for (auto const& row : rejected) {
        SCOPED_TRACE(row.line);
        auto answer = call("get_task_history", row.args);
        EXPECT_FALSE(answer.ok);
        // Only the start is compared: it names the argument and the command, and the reason after
        // it is left open.
        EXPECT_THAT(answer.payload, ::testing::StartsWith(row.message));
    }
}

// An absent size gives 50, and a given one is brought into 1 to 500 rather than refused. So a
// limit of 0 still returns one row, as the paging test sees.
TEST_F(History, PageSizeClamp)
{
    EXPECT_EQ(commands::history_page_size(std::nullopt), 50u);
    EXPECT_EQ(commands::history_page_size(0), 1u);
    EXPECT_EQ(commands::history_page_size(7), 7u);
    EXPECT_EQ(commands::history_page_size(501), 500u);
    // The largest value the argument's type can hold.
    EXPECT_EQ(commands::history_page_size(4294967295u), 500u);
}

// Both conditions must hold: m3 has an output but ended in error, m4 finished but has no output,
// and neither may appear in a row below.
TEST_F(History, MyFilesAreFinishedRowsWithAnOutput)
{
    add("m1", "ffmpeg", "finished", "/in/z.mov", "/out/b.mp4", 100);
    // Shares its output name with m1, so sorting by name has a tie to settle.
    add("m2", "ffmpeg", "finished", "/in/a.mov", "/out/b.mp4", 200);
    add("m3", "ffmpeg", "error", "/in/c.mov", "/out/a.mp4", 300);
    add("m4", "ffmpeg", "finished", "/in/d.mov", std::nullopt, 400);
    add("m5", "ffmpeg", "finished", "/in/e.mov", "/out/c.mp4", 150);

    struct Row {
        int line;
        Json args;
        std::vector<std::string> expected;
    };
    // "name" compares output names, and the tie on b.mp4 puts the newer m2 first even when
    // ascending. "output_name", which the history call knows, does not sort by name here: the
    // result m1, m5, m2 is by time, 100, 150, 200. The keyword looks in the input path too, as
    // Z.MOV finds m1.
    Row const rows[] = {
        { __LINE__, Json::object(), { "m2", "m5", "m1" } },
        { __LINE__, { { "sortBy", "name" }, { "sortOrder", "asc" } }, { "m2", "m1", "m5" } },
        { __LINE__, { { "sortBy", "output_name" }, { "sortOrder", "asc" } }, { "m1", "m5", "m2" } },
        { __LINE__, { { "keyword", "Z.MOV" }, { "mediaType", "video" } }, { "m1" } },
        { __LINE__, { { "limit", 1 }, { "offset", 1 } }, { "m5" } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_THAT(ids(call("get_my_files", row.args)), ElementsAreArray(row.expected));
    }
    auto items = Json::parse(call("get_my_files", { { "limit", 1 } }).payload);
    EXPECT_EQ(items[0]["is_favorite"], false);
    // A field added to or dropped from the answer must be matched here.
    EXPECT_EQ(items[0].size(), 9u);
    // mediaType is checked for being text, so a number is refused and not ignored.
    auto number = call("get_my_files", { { "mediaType", 1 } });
    EXPECT_FALSE(number.ok);
    EXPECT_THAT(number.payload, ::testing::StartsWith("invalid args `mediaType` for command `get_my_files`: "));
}

// Follows one table through deletions of growing reach; each check of the ids depends on the calls
// before it.
TEST_F(History, DeleteAndClear)
{
    add("d1", "ffmpeg", "finished", "a", "x", 1);
    add("d2", "convert", "finished", "b", "y", 2);
    add("d3", "convert-mp4", "finished", "c", "z", 3);
    add("d4", "", "finished", "d", "w", 4);

    // A blank id is an error and not "delete nothing", whereas an id that matches no row is a
    // success.
    EXPECT_EQ(call("delete_task_history", { { "id", "  " } }), failed("id is required"));
    // The id is trimmed here, unlike the one media_task_cancel_task takes.
    EXPECT_EQ(call("delete_task_history", { { "id", " d1\t" } }), ok("null"));
    EXPECT_EQ(call("delete_task_history", { { "id", "never" } }), ok("null"));
    EXPECT_THAT(ids(call("get_task_history", Json::object())), ElementsAre("d4", "d3", "d2"));
    // Clearing compares the whole type: d2 goes and convert-mp4 stays. This is the reverse of the
    // taskType filter of get_task_history, so what that filter lists is not what this call
    // removes.
    EXPECT_EQ(call("clear_task_history", { { "taskType", "convert" } }), ok("null"));
    EXPECT_THAT(ids(call("get_task_history", Json::object())), ElementsAre("d4", "d3"));
    // An empty type removes the rows whose type is empty, here d4. It does not mean everything, as
    // a blank type does when the queue is cleared; null does that, below.
    EXPECT_EQ(call("clear_task_history", { { "taskType", "" } }), ok("null"));
    EXPECT_THAT(ids(call("get_task_history", Json::object())), ElementsAre("d3"));
    EXPECT_EQ(call("clear_task_history", { { "taskType", nullptr } }), ok("null"));
    EXPECT_THAT(ids(call("get_task_history", Json::object())), ElementsAre());
}

// Fills the table to its limit in one statement, then checks that writing a known id replaces its
// row without pushing another out, while a new id costs the oldest one.
TEST_F(History, RecordingReplacesARowAndKeepsTheNewest2000)
{
    ASSERT_TRUE(m_pool->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                                "INSERT INTO task_history (id, task_type, status, input_path, created_at, finished_at, task_data) "
                                "SELECT 'r' || i, 'ffmpeg', 'finished', '', i, 1000 + i, '{}' FROM n")
                    .has_value());
    // r5 is one of the rows just made, with finished_at 1005. The argument with a space shows that
    // the stored command line joins the words without quotes, unlike display_command_line.
    MediaTaskRequest task { .task_id = "r5", .task_type = "convert-mp4", .command = "/usr/bin/ffmpeg", .args = { "-i", "a b", "o.mp4" } };
    auto row = task::history_row(task, "error", "bad", 9000, 9500);
    ASSERT_TRUE(storage::record_task_history(*m_pool, row).has_value());
    // The result is unwrapped twice by its callers: once for the query's success, once for the
    // row, which COUNT always gives.
    auto count = [&] { return m_pool->query("SELECT COUNT(*) FROM task_history")->fetch_optional([](auto const& r) { return r.int64(0); }); };
    // Still 2000: the old r5 was replaced, not kept beside the new one.
    EXPECT_EQ(**count(), 2000);
    auto replaced = m_pool->query("SELECT status, task_type, created_at, finished_at, command_line, output_path, error_message FROM task_history WHERE id = 'r5'")
                        ->fetch_optional([](storage::Row const& r) {
                            return fmt::format("{}|{}|{}|{}|{}|{}|{}", r.text(0), r.text(1), r.int64(2), r.int64(3), r.text(4), r.text(5), r.text(6));
                        });
    // Every column read here comes from the new record, the times included; output_path is the
    // task's last word, since it declares none.
    EXPECT_EQ(**replaced, "error|convert-mp4|9000|9500|/usr/bin/ffmpeg -i a b o.mp4|o.mp4|bad");

    // One more new row pushes out the oldest by finished_at.
    ASSERT_TRUE(storage::record_task_history(*m_pool, task::history_row({ .task_id = "new", .task_type = "ffmpeg", .command = "c" },
                                                          "finished", std::nullopt, 9600, 9700))
                    .has_value());
    // The 2001st row was added and one dropped. The oldest was r1, with finished_at 1001, against
    // 9700 for the new row.
    EXPECT_EQ(**count(), 2000);
    auto oldest = m_pool->query("SELECT COUNT(*) FROM task_history WHERE id = 'r1'")->fetch_optional([](auto const& r) { return r.int64(0); });
    EXPECT_EQ(**oldest, 0);
}

// A table with unknown columns must give errors in the answers and in the log, not an empty
// history, and its rows must survive the start that replaces it.
TEST_F(History, AHistoryTableOfOtherColumnsFailsEveryCallAloudAndIsMovedAsideAtTheNextStart)
{
    tests::TempDir logs;
    // Writes to a file in a folder of its own, with stdout off, so the lines can be read back
    // below. It has to be installed before the calls whose errors it is to catch.
    auto logger = log::Logger::create({ .global_level = log::Level::Info, .target_levels = {}, .to_stdout = false,
        .file_dir = logs.path(), .file_name = "test.log", .max_file_size = 1'000'000, .clock = [] { return std::int64_t(0); } });
    ASSERT_TRUE(logger.has_value());
    log::install(std::move(*logger));

    // As a later version leaves it.
    ASSERT_TRUE(m_pool->execute("DROP TABLE task_history").has_value());
    // Shares no column with the table the queries expect, so both reads fail in SQLite itself.
    ASSERT_TRUE(m_pool->execute("CREATE TABLE task_history (uid TEXT PRIMARY KEY, kind TEXT)").has_value());
    ASSERT_TRUE(m_pool->execute("INSERT INTO task_history VALUES ('theirs', 'x')").has_value());

    auto history = call("get_task_history", Json::object());
    EXPECT_FALSE(history.ok);
    EXPECT_THAT(history.payload, HasSubstr("no such column"));
    auto files = call("get_my_files", Json::object());
    EXPECT_FALSE(files.ok);
    EXPECT_THAT(files.payload, HasSubstr("no such column"));
    MediaTaskRequest task { .task_id = "unrecorded", .task_type = "ffmpeg", .command = "/bin/true" };
    // Waits for the whole run, so the failed write of its history row has happened before the log
    // is read.
    framework::Runtime::global().block_on(task::run_task(m_app, task));

    auto const logged = tests::read_bytes(logs / "test.log");
    // The log must carry the same reason the caller was given; the line feed at the end shows that
    // nothing follows it on the line.
    EXPECT_THAT(logged, HasSubstr("[ERROR][ombrix_lib] the task history could not be read: " + history.payload + "\n"));
    EXPECT_THAT(logged, HasSubstr("[ERROR][ombrix_lib] the produced files could not be read: " + files.payload + "\n"));
    // Compared up to the colon only, as this reason reaches no answer it could be checked against.
    EXPECT_THAT(logged, HasSubstr("[ERROR][ombrix_lib] the history row of task unrecorded was not written: "));

    // The next start keeps their table aside and works on a table of ours.
    ASSERT_TRUE(storage::init_task_history(*m_pool, [] { return std::int64_t(1234); }).has_value());
    // The history now reads without an error and is empty: their row was not taken over into the
    // new table.
    EXPECT_THAT(ids(call("get_task_history", Json::object())), ElementsAre());
    // The 1234 is the time given by the clock passed to init_task_history, which becomes the
    // suffix of the old table's name.
    auto kept = m_pool->query("SELECT uid FROM task_history_1234")->fetch_all([](storage::Row const& r) { return std::string(r.text(0)); });
    EXPECT_THAT(*kept, ElementsAre("theirs"));
}

}
