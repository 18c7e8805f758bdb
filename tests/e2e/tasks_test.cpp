// A task submitted from the page of the shipped program: its events reach the page in
// order and its outcome lands in the history the page reads back.

#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace ombrix;
using ::testing::ElementsAre;
using Json = nlohmann::json;

// Subscribes to both task events, submits the tasks and collects what each one emitted
// until every task has its final event, then reads the history.
constexpr std::string_view submit_and_collect = R"JS(
    const [tasks] = args;
    const ipc = window.__OMBRIX_IPC__;
    const seen = {};
    let pending = tasks.length, done;
    const all = new Promise((r) => (done = r));
    const record = (kind) => ipc.transformCallback((e) => {
        const p = e.payload;
        (seen[p.task_id] ??= []).push(kind === "log" ? p.stream + ":" + p.line : "event:" + p.event_type + ":" + (p.error_message ?? p.output_size ?? p.progress));
        if (kind === "event" && p.event_type !== "progress" && --pending === 0) done();
    });
    await ipc.invoke("plugin:event|listen", { event: "media_task_log", target: { kind: "Any" }, handler: record("log") });
    await ipc.invoke("plugin:event|listen", { event: "media_task_event", target: { kind: "Any" }, handler: record("event") });
    const count = await ipc.invoke("cli_task_submit", { tasks, priority: "normal" });
    await all;
    // A run's row says "processing" until it is recorded again, after the final event.
    let history = [];
    const settled = () => history.length === tasks.length && history.every((row) => row.status !== "processing");
    for (let i = 0; i < 200 && !settled(); i++) {
        history = await ipc.invoke("get_task_history", { sortOrder: "asc", sortBy: "name" });
        if (!settled()) await new Promise((r) => setTimeout(r, 25));
    }
    const running = await ipc.invoke("media_task_has_running_by_type", {});
    return { count, seen, history, running };
)JS";

TEST(Tasks, ASubmittedTaskReportsToThePageAndLandsInTheHistory)
{
    tests::TempDir const temp { "ombrix-e2e-tasks" };
    std::filesystem::path const& dir = temp.path();

    auto app = e2e::AppSession::start({ .binary = e2e::shipped_binary() });
    Json tasks = Json::array({
        { { "task_id", "e2e-ok" }, { "task_type", "ffmpeg" }, { "command", "/bin/sh" },
            { "args", { "-c", "echo one; echo warn >&2; printf 12345 > out.bin; echo two" } },
            { "input_path", "clip.gif" }, { "output_path", (dir / "out.bin").string() } },
        { { "task_id", "e2e-fail" }, { "task_type", "ffmpeg" }, { "command", "/bin/sh" },
            { "args", { "-c", "echo bad input >&2; exit 3" } }, { "output_path", (dir / "z.bin").string() } },
    });
    auto result = app->run_async(submit_and_collect, { tasks });
    app->stop();

    EXPECT_EQ(result["count"], 2);
    EXPECT_EQ(result["running"], false);
    auto const& ok = result["seen"]["e2e-ok"];
    ASSERT_GE(ok.size(), 6u) << ok.dump();
    EXPECT_EQ(ok.front(), "event:progress:5");
    EXPECT_EQ(ok[1], "stdout:[runner] executable=/bin/sh cwd=" + dir.string()
            + " cmd=/bin/sh -c \"echo one; echo warn >&2; printf 12345 > out.bin; echo two\"");
    EXPECT_EQ(ok.back(), "event:complete:5");
    std::vector<std::string> out_lines;
    for (auto const& line : ok)
        if (line.get<std::string>().starts_with("stdout:") && line != ok[1])
            out_lines.push_back(line);
    EXPECT_THAT(out_lines, ElementsAre("stdout:one", "stdout:two"));

    EXPECT_THAT(result["seen"]["e2e-fail"].get<std::vector<std::string>>(),
        ElementsAre("event:progress:5", ::testing::StartsWith("stdout:[runner] "), "stderr:bad input", "event:error:bad input"));

    auto const& history = result["history"];
    ASSERT_EQ(history.size(), 2u) << history.dump();
    EXPECT_EQ(history[0]["id"], "e2e-ok");
    EXPECT_EQ(history[0]["status"], "finished");
    EXPECT_EQ(history[0]["input_path"], "clip.gif");
    EXPECT_LE(history[0]["created_at"].get<std::int64_t>(), history[0]["finished_at"].get<std::int64_t>());
    EXPECT_EQ(history[1]["id"], "e2e-fail");
    EXPECT_EQ(history[1]["status"], "error");
    EXPECT_EQ(history[1]["error_message"], "bad input");
}

}

namespace {

using namespace ombrix;
using Json = nlohmann::json;

// Submits the first task, waits for its child's "started", submits the others while it
// runs and waits for their final events, then the last, which lets the first end.
constexpr std::string_view submit_beside_a_running_task = R"JS(
    const [first, others, last] = args;
    const ipc = window.__OMBRIX_IPC__;
    const seen = {};
    const record = (kind) => ipc.transformCallback((e) => {
        const p = e.payload;
        (seen[p.task_id] ??= []).push(kind === "log" ? p.stream + ":" + p.line : "event:" + p.event_type + ":" + (p.error_message ?? p.output_size ?? p.progress));
    });
    const until = async (test) => {
        for (let i = 0; i < 800 && !test(); i++) await new Promise((r) => setTimeout(r, 25));
        return test();
    };
    const ended = (id) => (seen[id] ?? []).some((line) => /^event:(complete|error):/.test(line));
    await ipc.invoke("plugin:event|listen", { event: "media_task_log", target: { kind: "Any" }, handler: record("log") });
    await ipc.invoke("plugin:event|listen", { event: "media_task_event", target: { kind: "Any" }, handler: record("event") });
    await ipc.invoke("cli_task_submit", { tasks: [first] });
    const started = await until(() => (seen[first.task_id] ?? []).includes("stdout:started"));
    await ipc.invoke("cli_task_submit", { tasks: others });
    await until(() => others.every((task) => ended(task.task_id)));
    await ipc.invoke("cli_task_submit", { tasks: [last] });
    await until(() => ended(first.task_id) && ended(last.task_id));
    return { started, seen };
)JS";

// The program's own files, where start-up keeps them, and the output of a running task:
// each refused before its child starts, with the file named.
TEST(Tasks, NoTaskWritesOverTheProgramsFilesOrARunningTasksOutput)
{
    if (!std::filesystem::exists("/usr/bin/ffmpeg"))
        GTEST_SKIP() << "Debian's ffmpeg is not installed";
    tests::TempDir const temp { "ombrix-e2e-guard" };
    std::filesystem::path const& dir = temp.path();
    auto app = e2e::AppSession::start({ .binary = e2e::shipped_binary() });
    auto const data = app->home() / "data";
    auto const database = data / "ombrix" / "ombrix.db", log = data / "com.ombrix" / "logs" / "OmbriX.log";
    ASSERT_TRUE(std::filesystem::exists(database));
    ASSERT_TRUE(std::filesystem::exists(log));
    auto const database_size = std::filesystem::file_size(database);
    // An FFmpeg of the user's that is a script; written over, it would no longer start.
    auto const script = dir / "ffmpeg";
    std::ofstream(script) << "#!/bin/sh\nexec /usr/bin/ffmpeg \"$@\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    auto const gate = dir / "go", same = dir / "same.wav";

    auto const task = [](std::string id, std::filesystem::path const& command, std::vector<std::string> args,
                          std::filesystem::path const& output) {
        return Json { { "task_id", id }, { "task_type", "ffmpeg" }, { "command", command.string() }, { "args", args },
            { "output_path", output.string() } };
    };
    auto const sine = [](std::filesystem::path const& output) {
        return std::vector<std::string> { "-y", "-f", "lavfi", "-i", "sine", "-t", "1", "-f", "wav", output.string() };
    };
    Json const first = task("first", "/bin/sh",
        { "-c", "echo started; while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done; printf first > same.wav", "same.wav" },
        same);
    Json const others = Json::array({
        task("onto-database", "/usr/bin/ffmpeg", sine(database), database),
        task("onto-journal", "/usr/bin/ffmpeg", sine(database.string() + "-wal"), database.string() + "-wal"),
        task("onto-log", "/usr/bin/ffmpeg", sine(log), log),
        task("onto-ffmpeg", script, sine(script), script),
        task("onto-running", "/usr/bin/ffmpeg", sine("same.wav"), same),
    });
    Json const last = task("last", "/bin/sh", { "-c", "touch '" + gate.string() + "'; : > \"$0\"", (dir / "other.wav").string() }, dir / "other.wav");
    auto const result = app->run_async(submit_beside_a_running_task, { first, others, last });
    app->stop();

    ASSERT_EQ(result["started"], true) << result.dump(2);
    auto const refused = [&](std::string const& id) {
        auto const& seen = result["seen"][id];
        return seen.empty() ? std::string() : seen.back().get<std::string>();
    };
    auto const own = [](std::filesystem::path const& file) {
        return "event:error:the output " + file.string() + " is the program's own file " + file.string() + ": it would be overwritten";
    };
    EXPECT_EQ(refused("onto-database"), own(database));
    EXPECT_EQ(refused("onto-journal"), own(database.string() + "-wal"));
    EXPECT_EQ(refused("onto-log"), own(log));
    EXPECT_EQ(refused("onto-ffmpeg"), own(script));
    EXPECT_EQ(refused("onto-running"), "event:error:the output same.wav is being written by another running task");
    EXPECT_THAT(refused("last"), ::testing::StartsWith("event:complete:"));
    EXPECT_THAT(refused("first"), ::testing::StartsWith("event:complete:"));

    EXPECT_EQ(tests::read_bytes(same), "first");
    EXPECT_THAT(tests::read_bytes(script), ::testing::StartsWith("#!/bin/sh"));
    EXPECT_NE(tests::read_bytes(database).substr(0, 4), "RIFF");
    EXPECT_GE(std::filesystem::file_size(database), database_size);
    EXPECT_EQ(tests::read_bytes(log).find("RIFF"), std::string::npos);
}

}
