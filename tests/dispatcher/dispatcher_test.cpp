/*
 * Sends commands by name with JSON arguments through a command table and compares the whole
 * answer, a success flag with its payload text. Most tests use a small table of coroutine bodies
 * made to echo, concatenate, fail or throw, so that the answer shows how the arguments were read
 * and how a failure travels; others use the shipped table or one built from the list of shipped
 * names. One test also sends a throwing plugin command through a Dispatcher, to show that both
 * ways log and answer alike. The expected texts are exact, so a change of wording in the argument
 * errors fails here.
 */
#include "src/command_table.hpp"
#include "framework/ipc/dispatcher.hpp"
#include "framework/log/log.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace ombrix;
using Json = nlohmann::json;

namespace {

using tests::Answer;
using tests::failed;
using tests::ok;


// Turns an empty optional into a JSON null, so that an answer shows an argument that was absent
// instead of leaving it out.
Json or_null(auto const& value) { return value ? Json(*value) : Json(nullptr); }

// Echoes what was read: an absent limit with an offset of 3 answers {"limit":null,"offset":3}.
asio::awaitable<Result<Json>> list_page(std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset)
{
    co_return Json { { "limit", or_null(limit) }, { "offset", or_null(offset) } };
}

// A success carries no value and is answered as the text null. The empty id is refused by the body
// itself, after the argument was read without error, which lets a test tell the body's failures
// from those of argument reading.
asio::awaitable<Result<std::monostate>> delete_by_id(std::string id)
{
    if (id.empty())
        co_return make_error(Code::invalid_argument, "id is required");
    co_return std::monostate {};
}

// Joining the values in order shows that each key reached its own parameter: a "1" and b "2" give
// "12", where a swap would give "21".
asio::awaitable<Result<std::string>> two_keys(std::string a, std::string b)
{
    co_return a + b;
}

asio::awaitable<Result<std::uint64_t>> throws()
{
    throw std::runtime_error("boom \"quoted\"");
    // Not reached, but its presence makes this function a coroutine. Without it the exception
    // would leave the plain call, before there was anything to await.
    co_return 0;
}

// Takes the code as a number because command arguments come from JSON; the cast restores the
// enumerator that the caller turned into a std::uint32_t.
asio::awaitable<Result<std::monostate>> fails_with(std::uint32_t code, std::string text)
{
    co_return make_error(static_cast<Code>(code), std::move(text));
}

// Built at the first call and shared by the tests. Initialization of a local static is
// thread-safe, which the concurrent test needs, since its threads may be the first to come here.
CommandTable const& test_table()
{
    static CommandTable const table({
        command("list_favorite_commands", list_page, optional<std::uint32_t>("limit"), optional<std::uint32_t>("offset")),
        command("delete_task_history", delete_by_id, required<std::string>("id")),
        command("two_required_keys", two_keys, required<std::string>("a"), required<std::string>("b")),
        command("throwing_command", throws),
        command("failing_command", fails_with, required<std::uint32_t>("code"), required<std::string>("text")),
    });
    return table;
}

// raw_body marks the call as sent with a bytes payload instead of JSON arguments; the app handle
// stays empty, so the bodies used here must do without one.
Answer call(CommandTable const& table, std::string name, Json args, bool raw_body = false)
{
    return tests::call_table(table, std::move(name), std::move(args), { .raw_body = raw_body, .app = {} });
}

}

// The shipped names in dispatch order; each test row answers with its own name.
constexpr std::string_view all_names[] = { "get_my_files", "get_device_id", "auth_store_set", "cli_task_submit", "auth_store_load",
    "get_task_history", "report_client_log", "auth_store_remove", "auth_exchange_code", "clear_task_history", "list_ffmpeg_models", "updater_guard_reset",
    "delete_task_history", "export_logs_archive", "delete_ffmpeg_model", "list_ffmpeg_versions",
    "download_ffmpeg_model", "delete_ffmpeg_version", "media_task_cancel_task", "cancel_ffmpeg_download",
    "list_favorite_commands", "refresh_ffmpeg_versions", "download_ffmpeg_version", "activate_ffmpeg_version",
    "create_favorite_command", "delete_favorite_command", "media_task_clear_by_type", "updater_guard_get_status",
    "get_current_ffmpeg_version", "updater_guard_report_success", "updater_guard_report_failure",
    "update_ffmpeg_download_state", "mark_favorite_commands_synced", "media_task_has_running_by_type",
    "list_installed_ffmpeg_versions", "list_favorite_commands_for_sync", "get_favorite_command_sync_cursor",
    "set_favorite_command_sync_cursor", "media_task_clear_by_type_with_stop", "list_pending_favorite_command_sync",
    "apply_remote_favorite_command_changes" };

TEST(CommandMatching, ExactNamesOnlyWhateverTheirLength)
{
    std::vector<CommandRow> rows;
    // A captured name lives in the closure, not in the coroutine's frame, so the stored callable
    // has to outlive the run of its body. The view itself points to a string literal and stays
    // valid.
    for (auto name : all_names)
        rows.push_back(command(name, [name]() -> asio::awaitable<Result<std::string>> { co_return std::string(name); }));
    CommandTable const table(std::move(rows));

    for (auto name : all_names) {
        SCOPED_TRACE(name);
        // The payload is JSON text, so the expected name is dumped and gains its quotes.
        EXPECT_EQ(call(table, std::string(name), Json::object()), ok(Json(name).dump()));
    }
    struct Row {
        // The row's own source line, put in the trace so that a failure points at the row and not
        // at the loop.
        int line;
        std::string name;
    };
    // Near misses: changed case, a space at either end, a byte too few or too many. Lengths matter
    // too: no name in all_names has 25 bytes, as they step from 24 to 26, and the longest has 37.
    // The row with a NUL keeps it because the length 14 is given, so a comparison that stopped at
    // the NUL would take it for get_device_id.
    Row const unknown[] = {
        { __LINE__, "" },
        { __LINE__, "GET_DEVICE_ID" },
        { __LINE__, "Get_device_id" },
        { __LINE__, " get_device_id" },
        { __LINE__, "get_device_id " },
        { __LINE__, "get_device_i" },
        { __LINE__, "get_device_idx" },
        { __LINE__, "get_my_file" },
        { __LINE__, "a" },
        { __LINE__, "updater_guard_get_statu" + std::string("s_") }, // 25 bytes
        { __LINE__, std::string(25, 'x') },
        { __LINE__, "apply_remote_favorite_command_changes_" },
        { __LINE__, std::string(200, 'g') },
        { __LINE__, std::string("get_device_id\0", 14) },
        { __LINE__, "plugin:log|log" },
    };
    for (auto const& row : unknown) {
        SCOPED_TRACE(row.line);
        // The name is repeated in the answer byte for byte, so the empty name leaves two spaces in
        // a row: "Command  not found".
        EXPECT_EQ(call(table, row.name, Json::object()), failed("Command " + row.name + " not found"));
    }
}

TEST(CommandMatching, ShippedTableHoldsOnlyCommandsWithBodies)
{
    // Checks one direction: a shipped row must be listed in all_names, but a listed name may have
    // no row. The four lookups below pin commands that have to be there.
    for (auto const& row : command_table().rows())
        EXPECT_THAT(all_names, testing::Contains(row.name));
    EXPECT_NE(command_table().find("get_device_id"), nullptr);
    EXPECT_NE(command_table().find("report_client_log"), nullptr);
    EXPECT_NE(command_table().find("export_logs_archive"), nullptr);
    EXPECT_NE(command_table().find("get_my_files"), nullptr);
}

TEST(CommandArguments, ReadByKeyWithTheWrapperTexts)
{
    auto const& table = test_table();
    struct Row {
        int line;
        std::string name;
        // A braced list of pairs that each start with a string becomes a JSON object, so { {
        // "limit", -1 } } is {"limit":-1}; the empty object has to be spelled Json::object().
        Json args;
        Answer expected;
    };
    // The limit rows stand on both sides of the u32 range: 4294967295 is the largest value and
    // passes, 4294967296 and -1 are whole numbers out of range ("invalid value"), and 10.5 or "10"
    // are of the wrong kind ("invalid type"). Null equals absence for an optional parameter but is
    // a type error for a required one. Keys are case-sensitive and unknown ones are ignored, so
    // "Limit" with a string in it does no harm.
    Row const rows[] = {
        { __LINE__, "list_favorite_commands", Json::object(), ok(R"({"limit":null,"offset":null})") },
        { __LINE__, "list_favorite_commands", { { "limit", nullptr } }, ok(R"({"limit":null,"offset":null})") },
        { __LINE__, "list_favorite_commands", { { "limit", 4294967295u }, { "offset", 3 }, { "extra", "x" } },
            ok(R"({"limit":4294967295,"offset":3})") },
        // A caller's null for the whole argument object is no object: every key is absent.
        { __LINE__, "list_favorite_commands", nullptr, ok(R"({"limit":null,"offset":null})") },
        { __LINE__, "list_favorite_commands", { { "limit", 4294967296u } },
            failed("invalid args `limit` for command `list_favorite_commands`: invalid value: integer `4294967296`, expected u32") },
        { __LINE__, "list_favorite_commands", { { "limit", -1 } },
            failed("invalid args `limit` for command `list_favorite_commands`: invalid value: integer `-1`, expected u32") },
        { __LINE__, "list_favorite_commands", { { "limit", "10" } },
            failed("invalid args `limit` for command `list_favorite_commands`: invalid type: string \"10\", expected u32") },
        { __LINE__, "list_favorite_commands", { { "Limit", "10" } }, ok(R"({"limit":null,"offset":null})") },
        { __LINE__, "list_favorite_commands", { { "limit", 10.5 } },
            failed("invalid args `limit` for command `list_favorite_commands`: invalid type: floating point `10.5`, expected u32") },
        { __LINE__, "delete_task_history", Json::object(),
            failed("invalid args `id` for command `delete_task_history`: command delete_task_history missing required key id") },
        { __LINE__, "delete_task_history", { { "id", nullptr } },
            failed("invalid args `id` for command `delete_task_history`: invalid type: null, expected a string") },
        { __LINE__, "delete_task_history", { { "id", 7 } },
            failed("invalid args `id` for command `delete_task_history`: invalid type: integer `7`, expected a string") },
        { __LINE__, "delete_task_history", { { "id", true } },
            failed("invalid args `id` for command `delete_task_history`: invalid type: boolean `true`, expected a string") },
        { __LINE__, "delete_task_history", { { "id", "7" } }, ok("null") },
        // The body's own failure passes unchanged.
        { __LINE__, "delete_task_history", { { "id", "" } }, failed("id is required") },
        // Only the first failing parameter, in reading order, is reported.
        { __LINE__, "two_required_keys", { { "b", 1 } },
            failed("invalid args `a` for command `two_required_keys`: command two_required_keys missing required key a") },
        { __LINE__, "two_required_keys", { { "a", 1 }, { "b", 2 } },
            failed("invalid args `a` for command `two_required_keys`: invalid type: integer `1`, expected a string") },
        { __LINE__, "two_required_keys", { { "a", "x" }, { "b", 2 } },
            failed("invalid args `b` for command `two_required_keys`: invalid type: integer `2`, expected a string") },
        { __LINE__, "two_required_keys", { { "a", "x" }, { "b", "y" } }, ok(R"("xy")") },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(call(table, row.name, row.args), row.expected);
    }
}

TEST(CommandArguments, ShellRecordsInObjectAndArrayForm)
{
    struct Row {
        int line;
        std::string name;
        Json args;
        Answer expected;
    };
    // The record is read from an object by field name or from an array by position. The object may
    // leave out stack, url, meta and timestamp, but not category; the array must have seven
    // elements, so three are refused before their values matter.
    Row const rows[] = {
        { __LINE__, "report_client_log", Json::object(),
            failed("invalid args `log` for command `report_client_log`: command report_client_log missing required key log") },
        { __LINE__, "report_client_log", Json::parse(R"({"log":{"level":"info","category":"t","message":"object form"}})"), ok("null") },
        { __LINE__, "report_client_log", Json::parse(R"({"log":["info","t","array form",null,null,null,7]})"), ok("null") },
        { __LINE__, "report_client_log", Json::parse(R"({"log":["info","t","short"]})"),
            failed("invalid args `log` for command `report_client_log`: invalid length 3, expected struct ClientLogInput with 7 elements") },
        { __LINE__, "report_client_log", Json::parse(R"({"log":{"level":"info","category":"t","message":"m","timestamp":-1}})"),
            failed("invalid args `log` for command `report_client_log`: invalid value: integer `-1`, expected u64") },
        { __LINE__, "report_client_log", Json::parse(R"({"log":{"level":"info","message":"m"}})"),
            failed("invalid args `log` for command `report_client_log`: missing field `category`") },
        // A command without parameters ignores whatever it is sent.
        { __LINE__, "get_device_id", Json::parse(R"({"anything":[1,2]})"), {} },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const answer = call(command_table(), row.name, row.args);
        // The outcome depends on the machine, so success and the command's own failure both pass,
        // but an argument error would not. The row's empty expected answer is not compared.
        if (row.name == "get_device_id")
            EXPECT_TRUE(answer.ok || answer.payload.starts_with("failed to get device id: ")) << answer.payload;
        else
            EXPECT_EQ(answer, row.expected);
    }
}

TEST(CommandArguments, ARawBodyFailsEveryKeyedParameter)
{
    // The argument object is empty, so the flag alone makes the difference: without it the id
    // would be reported as a missing key.
    EXPECT_EQ(call(test_table(), "delete_task_history", Json::object(), true),
        failed("invalid args `id` for command `delete_task_history`: command delete_task_history expected a value for "
               "key id but the IPC call used a bytes payload"));
    // An optional parameter fails here as well, though with a JSON body its absence would read as
    // null. Both parameters would fail; limit is read first and is the one reported.
    EXPECT_EQ(call(test_table(), "list_favorite_commands", Json::object(), true),
        failed("invalid args `limit` for command `list_favorite_commands`: command list_favorite_commands expected a "
               "value for key limit but the IPC call used a bytes payload"));
}

TEST(CommandJobs, AThrowingJobStillAnswersAndOthersGoOn)
{
    EXPECT_EQ(call(test_table(), "throwing_command", Json::object()),
        failed("command throwing_command failed: boom \"quoted\""));
    // A second call on the same table shows that the exception left it usable.
    EXPECT_EQ(call(test_table(), "two_required_keys", { { "a", "1" }, { "b", "2" } }), ok(R"("12")"));
}

// A body's failure is answered with its text alone, whatever its code: the page tells a
// cancelled download or an archive it cannot unpack by the exact text.
TEST(CommandJobs, AFailureIsAnsweredWithItsTextAlone)
{
    struct Row {
        int line;
        Code code;
        std::string text;
    };
    // Several rows share Code::cancelled with different texts, and one text holds a line break,
    // another a bracketed prefix: neither the code nor the shape of the text may add, strip or
    // escape anything.
    Row const rows[] = {
        { __LINE__, Code::cancelled, "download canceled" },
        { __LINE__, Code::unsupported, "7z extraction failed: bad. try a zip/tar.xz source" },
        { __LINE__, Code::not_found, "ffmpeg version not found" },
        { __LINE__, Code::io, "disk full" },
        { __LINE__, Code::cancelled, "stopped\nby the user" },
        { __LINE__, Code::cancelled, "[JOIN:x] gone" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(call(test_table(), "failing_command", { { "code", static_cast<std::uint32_t>(row.code) }, { "text", row.text } }),
            failed(row.text));
    }
}

TEST(CommandJobs, AThrowingJobIsLoggedAtErrorWithItsAnswerAlongEitherRoad)
{
    tests::TempDir const temp { "ombrix-failed-job" };
    auto const dir = temp / "logs";
    auto logger = log::Logger::create({ .to_stdout = false, .file_dir = dir, .clock = [] { return std::int64_t { 0 }; } });
    ASSERT_TRUE(logger.has_value());
    // Has to come before the calls: the installed logger is the one that receives their failures.
    log::install(std::move(*logger));

    auto const table_answer = call(test_table(), "throwing_command", Json::object());
    framework::Dispatcher plugins(nullptr, nullptr);
    plugins.add_plugin_command("plugin:app|crash", framework::RunOn::runtime, [](framework::Invoke&) -> void { throw std::logic_error("plugin bug"); });
    // Declared before the invoke because the reply captures it by reference. A second answer would
    // make set_value throw, since a promise takes one value.
    std::promise<Answer> answered;
    framework::Invoke invoke {
        .name = "plugin:app|crash",
        .args = Json::object(),
        .raw_body = false,
        .reply = framework::Reply([&](bool ok, std::string payload) { answered.set_value({ ok, std::move(payload) }); }),
        .app = {},
    };
    plugins.dispatch(invoke, "main");
    // Taking the future after the dispatch loses nothing: the promise's shared state keeps an
    // answer that has already arrived.
    auto answer = answered.get_future();
    // The bounded wait turns a missing answer into a failure; get() alone would block without end.
    ASSERT_EQ(answer.wait_for(tests::patience), std::future_status::ready);
    auto const plugin_answer = answer.get();
    // A default logger takes the place of the file logger before the file is read and its folder
    // removed.
    log::install(log::Logger::create({}).value());

    EXPECT_EQ(table_answer, failed("command throwing_command failed: boom \"quoted\""));
    EXPECT_EQ(plugin_answer, failed("command plugin:app|crash failed: plugin bug"));
    std::ifstream file(dir / "OmbriX.log");
    std::vector<std::string> failures;
    for (std::string line; std::getline(file, line);)
        if (line.find(" failed") != std::string::npos)
            failures.push_back(line);
    // The order is fixed because the second call starts after the first was answered.
    EXPECT_THAT(failures, testing::ElementsAre(
        "[1970-01-01][00:00:00][ERROR][ombrix_lib] command throwing_command failed: boom \"quoted\"",
        "[1970-01-01][00:00:00][ERROR][ombrix_lib] command plugin:app|crash failed: plugin bug"));
}

TEST(CommandJobs, ConcurrentCallsOfOneCommandAreIndependent)
{
    std::vector<std::future<Answer>> answers;
    // launch::async forces a thread for each call; a deferred one would run inside get(), one
    // after another, and show nothing about concurrency. The index is captured by value because
    // the loop goes on changing it.
    for (int i = 0; i < 64; ++i)
        answers.push_back(std::async(std::launch::async, [i] {
            return call(test_table(), "two_required_keys", { { "a", std::to_string(i) }, { "b", "!" } });
        }));
    // Answers are matched to their calls by index, so a mix-up between calls shows: call 7 must
    // answer "7!".
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(answers[i].get(), ok(Json(std::to_string(i) + "!").dump()));
}
