// A task submitted from the page of the shipped program: its events reach the page in
// order and its outcome lands in the history the page reads back.

#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

#include <filesystem>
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
    // The history row is written after the final event.
    let history = [];
    for (let i = 0; i < 200 && history.length < tasks.length; i++) {
        history = await ipc.invoke("get_task_history", { sortOrder: "asc", sortBy: "name" });
        if (history.length < tasks.length) await new Promise((r) => setTimeout(r, 25));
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
