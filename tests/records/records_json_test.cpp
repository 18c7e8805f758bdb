/*
 * Pins down the JSON form of the records, in both directions, as exact text. For reading, tables
 * of rows pair an input with either "ok" and the record written out again, or the full error text;
 * expect_reads runs them through readers made by read_value or read_raw. For writing, records are
 * built in place and their serialized text is compared character by character, so key names, key
 * order and the treatment of unset fields are all part of what is checked. Two tests close the
 * circle by reading back what was written.
 */
#include "src/records/auth_records.hpp"
#include "src/records/favorite_records.hpp"
#include "src/records/ffmpeg_records.hpp"
#include "src/records/task_records.hpp"
#include "tests/support/read_rows.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace ombrix::records {
namespace {

using tests::expect_reads;
using tests::read_raw;
using tests::read_value;

// All five fields are optional, so this test is about what a present value may be and how strictly
// keys and array lengths are matched.
TEST(FfmpegRecords, QueryReading)
{
    auto const query = read_value<FfmpegVersionQuery>;
    // Made optional, the record also accepts a bare null and reads it as no query at all.
    auto const maybe = read_value<std::optional<FfmpegVersionQuery>>;
    // What a query without any known field reads as: unset fields are written as null, not left
    // out.
    std::string const none = R"(ok {"os":null,"arch":null,"keyword":null,"limit":null,"offset":null})";
    // Keys match by exact case, so "OS" and "Limit" are skipped like the unknown "x" and leave
    // their fields unset. An empty os stays an empty string and is not turned into null. The limit
    // takes whole numbers from 0 to 4294967295: -1 and 4294967296 are refused by value, 10.0 and
    // "10" by type, although both could be read as ten. An array gives the fields by position and
    // needs exactly five places; too few and too many have different error texts.
    expect_reads({
        { __LINE__, query, R"({"OS":"windows","Limit":5})", none },
        { __LINE__, query, R"({"os":"","keyword":"6.1","limit":0,"offset":4294967295,"x":[]})",
            R"(ok {"os":"","arch":null,"keyword":"6.1","limit":0,"offset":4294967295})" },
        { __LINE__, query, R"({"limit":-1})", "invalid value: integer `-1`, expected u32" },
        { __LINE__, query, R"({"limit":4294967296})", "invalid value: integer `4294967296`, expected u32" },
        { __LINE__, query, R"({"limit":10.0})", "invalid type: floating point `10.0`, expected u32" },
        { __LINE__, query, R"({"limit":"10"})", "invalid type: string \"10\", expected u32" },
        { __LINE__, query, R"({"os":7})", "invalid type: integer `7`, expected a string" },
        { __LINE__, query, R"([null,null,null,null,null])", none },
        { __LINE__, query, R"([null,null,null,null])", "invalid length 4, expected struct FfmpegVersionQuery with 5 elements" },
        { __LINE__, query, R"([null,null,null,null,null,null])", "invalid length 6, expected fewer elements in array" },
        { __LINE__, query, R"("windows")", "invalid type: string \"windows\", expected struct FfmpegVersionQuery" },
        { __LINE__, maybe, "null", "ok null" },
    });
}

// The expected texts fix the order of the keys as well as their names. Reordering fields in a
// record's output breaks this test even if the JSON still means the same.
TEST(FfmpegRecords, Writing)
{
    // Holds one case of each kind that could be mistaken for another: an empty published_at, an
    // unset download_url, backslashes in a path and a negative time.
    FfmpegVersion const version {
        .row_key = "builtin:windows:x86_64:7.1",
        .source = "builtin",
        .os = "windows",
        .version = "7.1",
        .published_at = "",
        .download_url = std::nullopt,
        .arch = "x86_64",
        .local_path = "C:\\ff\\bin\\ffmpeg.exe",
        .updated_at = -1,
        .download_state = "downloaded",
        .installed = true,
        .is_active = false,
    };
    // The empty string stays "" while the unset download_url becomes null. The text is a raw
    // literal, so the doubled backslashes in localPath are the JSON escapes themselves.
    std::string const version_json = R"({"rowKey":"builtin:windows:x86_64:7.1","source":"builtin","os":"windows",)"
                                      R"("version":"7.1","publishedAt":"","downloadUrl":null,"arch":"x86_64",)"
                                      R"("localPath":"C:\\ff\\bin\\ffmpeg.exe","updatedAt":-1,)"
                                      R"("downloadState":"downloaded","installed":true,"isActive":false})";
    // The list form joins the single texts with commas and no spaces; two equal versions are
    // enough to show the separator.
    EXPECT_EQ(FfmpegVersion::serialize({ version, version }), "[" + version_json + "," + version_json + "]");
    EXPECT_EQ(FfmpegVersion::serialize({}), "[]");
    // The outer parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // commas between the fields would split the macro's arguments.
    EXPECT_EQ((FfmpegVersionPage { .list = {}, .total = 0, .has_more = false, .next_offset = 40 }.serialize()),
        R"({"list":[],"total":0,"hasMore":false,"nextOffset":40})");
    EXPECT_EQ((FfmpegVersionPage { .list = { version }, .total = 2, .has_more = true, .next_offset = 1 }.serialize()),
        R"({"list":[)" + version_json + R"(],"total":2,"hasMore":true,"nextOffset":1})");

    // Leaves out the fields that have defaults, so that the expected text shows them: null for the
    // optional ones, 0 for updatedAt and false for installed.
    FfmpegModel const model { .id = "whisper-base", .name = "Whisper base", .slug = "base", .model_type = "whisper",
        .provider = "p", .download_state = "not_downloaded" };
    EXPECT_EQ(model.serialize(),
        R"({"id":"whisper-base","name":"Whisper base","slug":"base","modelType":"whisper","provider":"p",)"
        R"("description":null,"version":null,"downloadUrl":null,"homepageUrl":null,"fileName":null,"fileSize":null,)"
        R"("localPath":null,"commandHint":null,"updatedAt":0,"downloadState":"not_downloaded","installed":false})");
    // A count of zero is still written; updated does not vanish when nothing changed.
    EXPECT_EQ((FfmpegRefreshResult { .os = "windows", .source = "builtin", .fetched = 3, .updated = 0, .message = "ok" }
                      .serialize()),
        R"({"os":"windows","source":"builtin","fetched":3,"updated":0,"message":"ok"})");
}

// Covers the records that favorites and their sync take in. Each reader below gets rows for the
// object form, most of them also for the array form, where position replaces the key.
TEST(FavoriteRecords, Reading)
{
    auto const input = read_value<FavoriteCommandInput>;
    auto const item = read_value<FavoriteCommandItem>;
    // An ack in array form has two lengths that work, five and seven. With five places the two
    // pushed fields read as null; with four the error asks for five, the smaller length, and eight
    // is too many.
    auto const acks = read_value<FavoriteSyncAckInput>;
    // Wraps a list that has to be present as a list: an empty one is fine, null is not.
    auto const remote = read_value<FavoriteSyncApplyRemoteInput>;
    auto const query = read_value<FavoriteSyncQuery>;
    // The account is optional and comes last, so [7] reads as cursor 7 without an account. The
    // cursor itself is required: null, an empty array and an empty object are each refused with
    // their own text. Negative cursors are accepted.
    auto const cursor = read_value<FavoriteSyncCursorInput>;
    // The smallest item that reads: only the required fields, with an empty syncState and a
    // negative createdAt to show that neither is checked for sense.
    std::string const item_json = R"({"id":"x","title":"t","command":"c","createdAt":-1,"updatedAt":2,"syncState":""})";
    // The same item written out again, where the optional fields that were left out show up as
    // null in their fixed places.
    std::string const item_read = R"(ok {"id":"x","title":"t","description":null,"command":"c","createdAt":-1,)"
                                  R"("updatedAt":2,"deletedAt":null,"syncState":"","serverVersion":null,"updatedByDeviceId":null})";
    // A list of a hundred items in which the one at index 57 has nothing but an id. One bad item
    // has to refuse the whole list, and the error names title, the first required field that item
    // lacks.
    std::string const hundred = [&] {
        std::string list;
        // The comma goes before each item but the first, so a hundred items get 99 commas and the
        // list stays valid JSON.
        for (int i = 0; i < 100; ++i)
            list += (i ? "," : "") + (i == 57 ? std::string(R"({"id":"x"})") : item_json);
        return list;
    }();
    // A missing description and a null one read alike, but in array form its place has to be
    // filled: ["t","c"] counts as two of three. Snake case keys are unknown here, so created_at
    // leaves createdAt missing. Times are signed 64-bit integers: 9223372036854775808 is one above
    // the largest and is refused by value, while 1e12 is refused by type, because the exponent
    // makes it a floating point number, shown as 1000000000000.0. The flag includeDeleted takes
    // true or false, not 1.
    expect_reads({
        { __LINE__, input, R"({"title":"t","command":"c"})", R"(ok {"title":"t","description":null,"command":"c"})" },
        { __LINE__, input, R"({"title":"t","description":null,"command":"c"})", R"(ok {"title":"t","description":null,"command":"c"})" },
        { __LINE__, input, R"({"title":"t"})", "missing field `command`" },
        { __LINE__, input, R"({"Title":"t","command":"c"})", "missing field `title`" },
        { __LINE__, input, R"(["t",null,"c"])", R"(ok {"title":"t","description":null,"command":"c"})" },
        { __LINE__, input, R"(["t","c"])", "invalid length 2, expected struct FavoriteCommandInput with 3 elements" },
        { __LINE__, input, R"(["t",null,"c",1])", "invalid length 4, expected fewer elements in array" },
        { __LINE__, item, item_json, item_read },
        { __LINE__, item, R"({"id":"x","title":"t","command":"c","created_at":1,"updatedAt":2,"syncState":"s","base_version":3})",
            "missing field `createdAt`" },
        { __LINE__, item, R"({"id":"x","title":"t","command":"c","createdAt":"1","updatedAt":2,"syncState":"s"})",
            "invalid type: string \"1\", expected i64" },
        { __LINE__, item, R"({"id":"x","title":"t","command":"c","createdAt":1e12,"updatedAt":2,"syncState":"s"})",
            "invalid type: floating point `1000000000000.0`, expected i64" },
        { __LINE__, item, R"({"id":"x","title":"t","command":"c","createdAt":9223372036854775808,"updatedAt":2,"syncState":"s"})",
            "invalid value: integer `9223372036854775808`, expected i64" },
        { __LINE__, item, R"({"id":"x","title":"t","command":"c","createdAt":1,"updatedAt":2})", "missing field `syncState`" },
        { __LINE__, item, R"({"id":"x","title":"t","command":"c","createdAt":1,"updatedAt":2,"syncState":"s","serverVersion":null,"deletedAt":null})",
            R"(ok {"id":"x","title":"t","description":null,"command":"c","createdAt":1,"updatedAt":2,"deletedAt":null,)"
            R"("syncState":"s","serverVersion":null,"updatedByDeviceId":null})" },
        { __LINE__, item, R"(["x","t",null,"c",1,2,null,"s",null])", "invalid length 9, expected struct FavoriteCommandItem with 10 elements" },
        { __LINE__, acks, R"({"acks":[{"id":"a"}]})",
            R"(ok {"acks":[{"id":"a","serverVersion":null,"updatedAt":null,"deletedAt":null,"updatedByDeviceId":null,)"
            R"("pushedUpdatedAt":null,"pushedSyncState":null}]})" },
        { __LINE__, acks, R"({"acks":[["a",3,4,null,"d",2,"pending_upsert"]]})",
            R"(ok {"acks":[{"id":"a","serverVersion":3,"updatedAt":4,"deletedAt":null,"updatedByDeviceId":"d",)"
            R"("pushedUpdatedAt":2,"pushedSyncState":"pending_upsert"}]})" },
        // The array form of five, without the fields of the row as it was pushed.
        { __LINE__, acks, R"({"acks":[["a",3,4,null,"d"]]})",
            R"(ok {"acks":[{"id":"a","serverVersion":3,"updatedAt":4,"deletedAt":null,"updatedByDeviceId":"d",)"
            R"("pushedUpdatedAt":null,"pushedSyncState":null}]})" },
        { __LINE__, acks, R"({"acks":[["a",3,4,null]]})", "invalid length 4, expected struct FavoriteCommandSyncAck with 5 elements" },
        { __LINE__, acks, R"({"acks":[["a",3,4,null,"d",2,"s",0]]})", "invalid length 8, expected fewer elements in array" },
        { __LINE__, acks, R"({"acks":{}})", "invalid type: map, expected a sequence" },
        { __LINE__, acks, R"([])", "invalid length 0, expected struct FavoriteSyncAckInput with 1 element" },
        { __LINE__, remote, R"({"items":[]})", R"(ok {"items":[]})" },
        { __LINE__, remote, R"({"items":null})", "invalid type: null, expected a sequence" },
        { __LINE__, remote, R"({"items":[)" + hundred + "]}", "missing field `title`" },
        { __LINE__, query, R"({"limit":0})", R"(ok {"limit":0,"offset":null,"includeDeleted":null})" },
        { __LINE__, query, R"({"limit":4294967295,"includeDeleted":true})", R"(ok {"limit":4294967295,"offset":null,"includeDeleted":true})" },
        { __LINE__, query, R"({"limit":-1})", "invalid value: integer `-1`, expected u32" },
        { __LINE__, query, R"({"limit":4294967296})", "invalid value: integer `4294967296`, expected u32" },
        { __LINE__, query, R"({"includeDeleted":1})", "invalid type: integer `1`, expected a boolean" },
        { __LINE__, cursor, R"({"cursor":-5})", R"(ok {"cursor":-5,"account":null})" },
        { __LINE__, cursor, R"({"cursor":7,"account":"u1"})", R"(ok {"cursor":7,"account":"u1"})" },
        { __LINE__, cursor, R"([7])", R"(ok {"cursor":7,"account":null})" },
        { __LINE__, cursor, R"([7,"u1"])", R"(ok {"cursor":7,"account":"u1"})" },
        { __LINE__, cursor, R"([])", "invalid length 0, expected struct FavoriteSyncCursorInput with 1 element" },
        { __LINE__, cursor, R"({"cursor":null})", "invalid type: null, expected i64" },
        { __LINE__, cursor, R"({})", "missing field `cursor`" },
        { __LINE__, cursor, R"(5)", "invalid type: integer `5`, expected struct FavoriteSyncCursorInput" },
    });
}

// Covers text that needs escaping: quotes, a newline, backslashes, a tab, a control character and
// characters beyond ASCII.
TEST(FavoriteRecords, TextsRoundTrip)
{
    FavoriteCommandItem const item { .id = "fav-1", .title = "say \"hi\"\nnow", .description = "\xe6\x94\xb6\xe8\x97\x8f",
        .command = "ffmpeg -i a\\b\t\x01", .created_at = 1, .updated_at = 2, .sync_state = "pending_upsert" };
    std::string const text = item.serialize();
    EXPECT_EQ(text, "{\"id\":\"fav-1\",\"title\":\"say \\\"hi\\\"\\nnow\",\"description\":\"\xe6\x94\xb6\xe8\x97\x8f\","
                    "\"command\":\"ffmpeg -i a\\\\b\\t\\u0001\",\"createdAt\":1,\"updatedAt\":2,\"deletedAt\":null,"
                    "\"syncState\":\"pending_upsert\",\"serverVersion\":null,\"updatedByDeviceId\":null}");
    // Compares the whole record, so the optional fields that were written as null have to come
    // back unset.
    EXPECT_EQ(json::read<FavoriteCommandItem>(nlohmann::json::parse(text)).value(), item);
}

// The same record is read in two ways, from a parsed JSON value and from raw text. They agree on
// what is valid but differ in the order of visiting fields, in repeated keys and in error
// positions.
TEST(TaskRecords, RequestReading)
{
    auto const value = read_value<MediaTaskRequest>;
    // Errors from raw text end with a line and a column; errors from a parsed value have no
    // position to give.
    auto const text = read_raw<MediaTaskRequest>;
    // Shared by two rows: missing args read as an empty list and missing paths as null, and an
    // unknown key such as priority changes nothing.
    std::string const bare = R"(ok {"task_id":"t","task_type":"ffmpeg","command":"/usr/bin/ffmpeg","args":[],"input_path":null,"output_path":null})";
    // args may be missing but not null. That explains an odd number: ["t","x","c"] has three
    // places, args takes its default for the fourth, and the error comes at input_path with length
    // 4, not 3. Columns count from 1 and point at the last character read: in the repeated task_id
    // the second key closes at column 24. Repeating an unknown key such as p is allowed. Spaces
    // around the text are skipped, but those inside " t " are kept.
    expect_reads({
        { __LINE__, value, R"({"task_id":"t","task_type":"ffmpeg","command":"/usr/bin/ffmpeg"})", bare },
        { __LINE__, value, R"({"task_id":"t","task_type":"ffmpeg","command":"/usr/bin/ffmpeg","input_path":null,"priority":"high"})", bare },
        { __LINE__, value, R"({"task_id":"t","task_type":"ffmpeg","command":"c","args":null})", "invalid type: null, expected a sequence" },
        { __LINE__, value, R"({"taskId":"t","task_type":"ffmpeg","command":"c"})", "missing field `task_id`" },
        { __LINE__, value, R"({"task_id":null,"task_type":"ffmpeg","command":"c"})", "invalid type: null, expected a string" },
        { __LINE__, value, R"({"task_id":"t","task_type":1,"command":"c"})", "invalid type: integer `1`, expected a string" },
        // A parsed object is visited by key: `args` comes before `task_type`.
        { __LINE__, value, R"({"task_type":true,"task_id":"t","command":"c","args":[1]})", "invalid type: integer `1`, expected a string" },
        { __LINE__, value, R"(["t","x","c",["-i"],"in","out"])",
            R"(ok {"task_id":"t","task_type":"x","command":"c","args":["-i"],"input_path":"in","output_path":"out"})" },
        { __LINE__, value, R"([])", "invalid length 0, expected struct MediaTaskRequest with 6 elements" },
        { __LINE__, value, R"(["t","x"])", "invalid length 2, expected struct MediaTaskRequest with 6 elements" },
        { __LINE__, value, R"(["t","x","c"])", "invalid length 4, expected struct MediaTaskRequest with 6 elements" },
        { __LINE__, value, R"(["t","x","c",[],null])", "invalid length 5, expected struct MediaTaskRequest with 6 elements" },
        { __LINE__, value, R"(["t","x","c",[],null,null,null])", "invalid length 7, expected fewer elements in array" },
        { __LINE__, value, R"("t")", "invalid type: string \"t\", expected struct MediaTaskRequest" },
        // Stored text: text order, repeated keys of the record, what may follow.
        { __LINE__, text, R"( {"task_id":" t ","task_type":"","command":"c"} )",
            R"(ok {"task_id":" t ","task_type":"","command":"c","args":[],"input_path":null,"output_path":null})" },
        { __LINE__, text, R"({"task_type":true,"task_id":"t","command":"c","args":[1]})",
            "invalid type: boolean `true`, expected a string at line 1 column 17" },
        { __LINE__, text, R"({"task_id":"t","task_id":"t","task_type":"x","command":"c"})", "duplicate field `task_id` at line 1 column 24" },
        { __LINE__, text, R"({"p":1,"p":2,"task_id":"t","task_type":"x","command":"c"})",
            R"(ok {"task_id":"t","task_type":"x","command":"c","args":[],"input_path":null,"output_path":null})" },
        { __LINE__, text, R"({"task_id":"t","task_type":"x","command":"c"}x)", "trailing characters at line 1 column 46" },
        { __LINE__, text, "", "EOF while parsing a value at line 1 column 0" },
        { __LINE__, text, " \n ", "EOF while parsing a value at line 2 column 1" },
        { __LINE__, text, R"(["t","x","c"])", "invalid length 4, expected struct MediaTaskRequest with 6 elements at line 1 column 13" },
    });
}

// Command lines have to survive storage unchanged, since one altered character in args would make
// a different command.
TEST(TaskRecords, RequestRoundTrip)
{
    // The arguments hold quotes, a backslash followed by n next to a real newline, control
    // characters, characters beyond ASCII and an empty string, which must not be dropped.
    // input_path keeps its two names as one string; nothing splits it at the semicolon.
    MediaTaskRequest const request { .task_id = "cli-1700000000000-ab12", .task_type = "ffmpeg",
        .command = "C:\\Program Files\\ffmpeg.exe",
        .args = { "-i", "in \"quoted\".mp4", "-vf", "drawtext=text='a\\nb'\n\r\t\x1f", "\xe8\xbe\x93\xe5\x87\xba.mp4", "" },
        .input_path = "a.mp4 ; b.mp4", .output_path = std::nullopt };
    std::string const text = request.serialize();
    // Both overloads have to give back the same request, the one that takes text and the one that
    // takes a parsed value.
    EXPECT_EQ(MediaTaskRequest::deserialize(text).value(), request);
    EXPECT_EQ(MediaTaskRequest::deserialize(nlohmann::json::parse(text)).value(), request);
    // An unset path is written as null, although reading would accept its absence.
    EXPECT_NE(text.find("\"output_path\":null"), std::string::npos);
}

// These records use snake case keys, unlike the favorites and ffmpeg records above. The test also
// shows which fields are left out of the text.
TEST(TaskRecords, Writing)
{
    // The size is the largest unsigned 64-bit number, 18446744073709551615. Going through a signed
    // or floating point type on the way would change its digits.
    EXPECT_EQ((MediaTaskEvent { .task_id = "t", .task_type = "ffmpeg", .file_type = "video", .event_type = "progress",
                   .progress = 0, .output_size = std::numeric_limits<std::uint64_t>::max() }
                      .serialize()),
        R"({"task_id":"t","task_type":"ffmpeg","file_type":"video","event_type":"progress","progress":0,)"
        R"("output_path":null,"output_size":18446744073709551615,"error_message":null})");
    // The line holds a real carriage return. The expected text is a raw literal, so its \r is a
    // backslash and a letter, the JSON escape for it.
    EXPECT_EQ((MediaTaskLogEvent { .task_id = "t", .task_type = "ffmpeg", .stream = "stderr", .line = "frame=1\r", .ts = -3, .redraw = true }
                      .serialize()),
        R"({"task_id":"t","task_type":"ffmpeg","stream":"stderr","line":"frame=1\r","ts":-3,"redraw":true})");
    // A line that is not redrawn, as most are, carries no flag.
    EXPECT_EQ((MediaTaskLogEvent { .task_id = "t", .task_type = "ffmpeg", .stream = "stdout", .line = "1", .ts = 2 }.serialize()),
        R"({"task_id":"t","task_type":"ffmpeg","stream":"stdout","line":"1","ts":2})");
    // task_data and command_line are filled in on purpose: the expected text below has neither, so
    // serialize keeps them out of what it writes.
    TaskHistoryItem const history { .id = "t", .task_type = "ffmpeg", .status = "success", .input_path = "",
        .output_path = "/o.mp4", .created_at = -1, .finished_at = 5, .task_data = R"({"task_id":"t"})", .command_line = "ffmpeg" };
    // The empty input_path stays "" while the unset error_message is null, so a reader can tell
    // the two apart.
    std::string const history_json = R"({"id":"t","task_type":"ffmpeg","status":"success","input_path":"",)"
                                      R"("output_path":"/o.mp4","created_at":-1,"finished_at":5,"error_message":null})";
    EXPECT_EQ(history.serialize(), history_json);
    // The list form has to write each item just as serialize does, again without the two fields
    // that are held back.
    EXPECT_EQ(json::to_json(std::vector<TaskHistoryItem> { history }), "[" + history_json + "]");
    EXPECT_EQ(json::to_json(std::vector<MyFileItem> {}), "[]");
    // Unset plain fields are written with their defaults, "" for texts, 0 for finished_at and
    // false for is_favorite; only the optional ones become null.
    EXPECT_EQ((MyFileItem { .id = "t", .status = "success", .created_at = 1 }.serialize()),
        R"({"id":"t","task_type":"","status":"success","input_path":"","output_path":null,"created_at":1,)"
        R"("finished_at":0,"error_message":null,"is_favorite":false})");
}

// The two sign-in records differ in their keys: the input uses camel case and the token response
// snake case, so neither style works for the other.
TEST(AuthRecords, ReadingAndWriting)
{
    auto const input = read_value<AuthExchangeCodeInput>;
    auto const token = read_value<AuthTokenResponse>;
    // The largest value expires_in can hold, made as text so that the same digits go into the
    // input and the expected output.
    std::string const max = std::to_string(std::numeric_limits<std::uint64_t>::max());
    // Reading checks form, not sense: an empty code passes, a null one does not. In a token
    // response only access_token is required, and unknown keys such as scope are skipped. A token
    // nested under data is not looked for, so that row reports access_token as missing. The
    // lifetime must be a whole number without a sign: "3600" in quotes, 3600.5 and -1 are all
    // refused. In array form the optional fields still need their places, so four of five is too
    // short.
    expect_reads({
        { __LINE__, input, R"({"tokenEndpoint":"https://a/t","clientId":"c","code":"","codeVerifier":"v","redirectUri":"r","x":1})",
            R"(ok {"tokenEndpoint":"https://a/t","clientId":"c","code":"","codeVerifier":"v","redirectUri":"r"})" },
        { __LINE__, input, R"({"token_endpoint":"e","client_id":"c","code":"x","code_verifier":"v","redirect_uri":"r"})",
            "missing field `tokenEndpoint`" },
        { __LINE__, input, R"({"tokenEndpoint":"e","clientId":"c","code":null,"codeVerifier":"v","redirectUri":"r"})",
            "invalid type: null, expected a string" },
        { __LINE__, input, R"(["e","c","x","v"])", "invalid length 4, expected struct AuthExchangeCodeInput with 5 elements" },
        { __LINE__, input, R"(true)", "invalid type: boolean `true`, expected struct AuthExchangeCodeInput" },
        { __LINE__, token, R"({"access_token":"a"})",
            R"(ok {"access_token":"a","refresh_token":null,"expires_in":null,"token_type":null,"id_token":null})" },
        { __LINE__, token, R"({"access_token":"a","expires_in":0,"scope":"s","token_type":"Bearer"})",
            R"(ok {"access_token":"a","refresh_token":null,"expires_in":0,"token_type":"Bearer","id_token":null})" },
        { __LINE__, token, R"({"access_token":"a","expires_in":)" + max + "}",
            R"(ok {"access_token":"a","refresh_token":null,"expires_in":)" + max + R"(,"token_type":null,"id_token":null})" },
        { __LINE__, token, R"({"access_token":"a","expires_in":"3600"})", "invalid type: string \"3600\", expected u64" },
        { __LINE__, token, R"({"access_token":"a","expires_in":3600.5})", "invalid type: floating point `3600.5`, expected u64" },
        { __LINE__, token, R"({"access_token":"a","expires_in":-1})", "invalid value: integer `-1`, expected u64" },
        { __LINE__, token, R"({"data":{"access_token":"a"}})", "missing field `access_token`" },
        { __LINE__, token, R"(["a",null,null,null])", "invalid length 4, expected struct AuthTokenResponse with 5 elements" },
    });
    // Without a last success the time is null, not 0, so a reader can tell "never" from a time of
    // zero.
    EXPECT_EQ((UpdaterGuardStatus { .should_force_update = false, .effective_fail_count = 0 }.serialize()),
        R"({"shouldForceUpdate":false,"effectiveFailCount":0,"lastSuccessAtMs":null})");
    // A time before zero is written with its sign, not clamped or treated as unset.
    EXPECT_EQ((UpdaterGuardStatus { .should_force_update = true, .effective_fail_count = 3, .last_success_at_ms = -2 }.serialize()),
        R"({"shouldForceUpdate":true,"effectiveFailCount":3,"lastSuccessAtMs":-2})");
}

}
}
