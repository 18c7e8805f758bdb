#include "platform/process.hpp"
#include "src/commands/tasks.hpp"
#include "src/storage/record_rows.hpp"
#include "src/services/own_files.hpp"
#include "src/task/runner.hpp"
#include "tests/support/death_test.hpp"
#include "tests/support/files.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/task_storage.hpp"

#include "framework/events/event_queue.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <fmt/format.h>
#include <future>
#include <map>
#include <regex>
#include <gmock/gmock.h>
#include <sys/resource.h>
#include <thread>

namespace {

using namespace ombrix;
using namespace ombrix::tests;
using records::MediaTaskRequest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class Runner : public TaskStorage {
protected:
    MediaTaskRequest shell_task(std::string id, std::string script, std::optional<std::string> output_path = std::nullopt)
    {
        return { .task_id = std::move(id), .task_type = "ffmpeg", .command = "/bin/sh", .args = { "-c", std::move(script) },
            .input_path = "in.mp3", .output_path = std::move(output_path) };
    }

    void run(MediaTaskRequest task)
    {
        framework::Runtime::global().block_on(task::run_task(m_app, std::move(task)));
    }

    // "event:type" or "stdout:line" / "stderr:line", in emission order.
    std::vector<std::string> trace(std::string const& task_id)
    {
        std::vector<std::string> seen;
        for (auto const& emitted : m_recorder->of_task(task_id)) {
            auto json = emitted.json();
            if (emitted.event == "media_task_event")
                seen.push_back("event:" + json["event_type"].get<std::string>());
            else
                seen.push_back(json["stream"].get<std::string>() + ":" + json["line"].get<std::string>());
        }
        return seen;
    }

    // Runs a task whose child would make `ran`: with no message it completes, else it ends
    // with that message and the child never started. Whether it was refused.
    bool expect_ran_or_refused(MediaTaskRequest task, std::filesystem::path const& ran, std::string const& message)
    {
        std::filesystem::remove(ran);
        auto const id = task.task_id;
        run(std::move(task));
        auto final = final_event(id);
        if (message.empty()) {
            EXPECT_EQ(final["event_type"], "complete");
            EXPECT_TRUE(std::filesystem::exists(ran));
            return false;
        }
        EXPECT_EQ(final["error_message"], message);
        EXPECT_FALSE(std::filesystem::exists(ran));
        return true;
    }

    std::optional<records::TaskHistoryItem> history(std::string const& id)
    {
        auto query = m_pool->query("SELECT * FROM task_history WHERE id = ?1", id);
        auto row = query->fetch_optional([](storage::Row const& row) { return storage::read_row<records::TaskHistoryItem>(row); });
        return *row;
    }
};

TEST_F(Runner, ACompletedRunEmitsInOrderAndRecordsItsStartAndEnd)
{
    auto out = m_dir / "work" / "out.bin";
    std::filesystem::create_directories(out.parent_path());
    auto task = shell_task("t1", "pwd; echo err one >&2; printf abc > out.bin; echo; echo '  two'; sleep 0.3", out.string());
    ASSERT_TRUE(m_pool->execute("INSERT INTO media_queue (task_data, created_at) VALUES (?1, 1)", task.serialize()).has_value());

    run(task);

    auto dir = out.parent_path().string();
    auto seen = trace("t1");
    ASSERT_GE(seen.size(), 6u);
    EXPECT_EQ(seen.front(), "event:progress");
    EXPECT_EQ(seen[1], "stdout:[runner] executable=/bin/sh cwd=" + dir
            + " cmd=/bin/sh -c \"pwd; echo err one >&2; printf abc > out.bin; echo; echo '  two'; sleep 0.3\"");
    EXPECT_EQ(seen.back(), "event:complete");
    // Each stream in its own order; the blank line was not emitted.
    std::vector<std::string> stdout_lines, stderr_lines;
    for (std::size_t i = 2; i + 1 < seen.size(); ++i)
        (seen[i].starts_with("stdout:") ? stdout_lines : stderr_lines).push_back(seen[i]);
    EXPECT_THAT(stdout_lines, ElementsAre("stdout:" + dir, "stdout:  two"));
    EXPECT_THAT(stderr_lines, ElementsAre("stderr:err one"));

    auto events = m_recorder->of_task("t1");
    EXPECT_EQ(events.front().payload,
        R"({"task_id":"t1","task_type":"ffmpeg","file_type":"audio","event_type":"progress","progress":5,"output_path":null,"output_size":null,"error_message":null})");
    auto final = final_event("t1");
    EXPECT_EQ(final["progress"], 100);
    EXPECT_EQ(final["output_path"], out.string());
    EXPECT_EQ(final["output_size"], 3);
    EXPECT_THAT(events[1].payload, ::testing::StartsWith(R"({"task_id":"t1","task_type":"ffmpeg","stream":"stdout","line":"[runner] )"));
    EXPECT_GT(events[1].json()["ts"].get<std::int64_t>(), 0);

    EXPECT_TRUE(queued_task_ids().empty());
    auto row = history("t1");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->status, "finished");
    EXPECT_EQ(row->output_path, out.string());
    EXPECT_EQ(row->error_message, std::nullopt);
    EXPECT_EQ(row->input_path, "in.mp3");
    // The row spans the run: the child slept 300 ms between the two.
    EXPECT_GE(row->finished_at - row->created_at, 300);
    EXPECT_EQ(row->command_line, "/bin/sh -c pwd; echo err one >&2; printf abc > out.bin; echo; echo '  two'; sleep 0.3");
    EXPECT_FALSE(task::RunningTasks::global().contains("t1"));
}

TEST_F(Runner, FailuresCarryTheTailOrTheExitStatus)
{
    struct Row {
        int line;
        std::string script;
        std::string message;
    };
    std::string last_eight;
    for (int i = 93; i <= 100; ++i)
        last_eight += (i > 93 ? "\n" : "") + std::string("line ") + std::to_string(i);
    Row const rows[] = {
        { __LINE__, "exit 1", "process exited with status exit code: 1" },
        { __LINE__, "echo only stdout; exit 7", "process exited with status exit code: 7" },
        { __LINE__, "kill -9 $$", "process exited with status signal: 9 (SIGKILL)" },
        { __LINE__, "i=1; while [ $i -le 100 ]; do echo \"line $i\" >&2; i=$((i+1)); done; exit 2", last_eight },
        { __LINE__, "for i in 1 2 3 4 5 6 7; do echo \"l$i\" >&2; done; echo '   ' >&2; exit 1", "l1\nl2\nl3\nl4\nl5\nl6\nl7\n   " },
        // A line that is not UTF-8 no longer ends the reading: later lines still count.
        { __LINE__, "printf 'bad \\377\\n' >&2; echo later >&2; exit 1", "bad \xEF\xBF\xBD\nlater" },
        { __LINE__, "printf 'no line feed' >&2; exit 3", "no line feed" },
        // What the child said last does not say that it was killed: the status does, after it.
        { __LINE__, "echo frame=10 >&2; kill -9 $$", "frame=10\nprocess exited with status signal: 9 (SIGKILL)" },
        { __LINE__, "echo stopping >&2; kill -TERM $$", "stopping\nprocess exited with status signal: 15 (SIGTERM)" },
    };
    int n = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto id = "f" + std::to_string(n++);
        run(shell_task(id, row.script));
        auto final = final_event(id);
        EXPECT_EQ(final["event_type"], "error");
        EXPECT_EQ(final["progress"], 100);
        EXPECT_EQ(final["error_message"], row.message);
        EXPECT_EQ(final["output_path"], nullptr);
        auto recorded = history(id);
        ASSERT_TRUE(recorded.has_value());
        EXPECT_EQ(recorded->status, "error");
        EXPECT_EQ(recorded->error_message, row.message);
    }
    // 100 lines: each one relayed, the blank ones not.
    auto seen = trace("f3");
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](auto const& s) { return s.starts_with("stderr:"); }), 100);
    auto blank = trace("f4");
    EXPECT_EQ(std::count_if(blank.begin(), blank.end(), [](auto const& s) { return s.starts_with("stderr:"); }), 7);
}

TEST_F(Runner, AStartFailureIsReportedWithoutLines)
{
    MediaTaskRequest task { .task_id = "missing", .task_type = "ffmpeg", .command = (m_dir / "no-ffmpeg").string(),
        .args = { "-i", "a b.mp4", "out.mp4" } };
    run(task);
    EXPECT_THAT(trace("missing"),
        ElementsAre("event:progress",
            "stdout:[runner] executable=" + task.command + " cwd= cmd=" + task.command + " -i \"a b.mp4\" out.mp4",
            "event:error"));
    // The text names the file it could not start.
    EXPECT_EQ(final_event("missing")["error_message"], task.command + ": No such file or directory (os error 2)");
    auto row = history("missing");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->status, "error");
    EXPECT_EQ(row->output_path, "out.mp4");
    EXPECT_EQ(row->input_path, "");

    run({ .task_id = "unknown", .task_type = "ffmpeg", .command = "ombrix-no-such-tool" });
    EXPECT_EQ(final_event("unknown")["error_message"], "ombrix-no-such-tool: program not found");
    // An FFmpeg made not executable under the program.
    auto const locked = m_dir / "locked-ffmpeg";
    std::ofstream(locked) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    run({ .task_id = "locked", .task_type = "ffmpeg", .command = locked.string(), .args = { "-version" } });
    EXPECT_EQ(final_event("locked")["error_message"], locked.string() + ": Permission denied (os error 13)");
    EXPECT_EQ(history("locked")->error_message, locked.string() + ": Permission denied (os error 13)");
    EXPECT_EQ(history("unknown")->command_line, "ombrix-no-such-tool ");

    // The child would see the argument cut at its NUL.
    auto const marker = m_dir / "ran";
    run(shell_task("nul", std::string("touch ") + marker.string() + std::string("\0; echo cut", 11)));
    EXPECT_EQ(final_event("nul")["error_message"], "/bin/sh: argument 2 holds a NUL character");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(Runner, OutputPathAndWorkingFolder)
{
    // Relative output paths are measured from our own folder, not the child's.
    auto here = std::filesystem::current_path();
    auto name = "ombrix-runner-" + std::to_string(::getpid()) + ".out";
    struct Row {
        int line;
        std::vector<std::string> args;
        std::optional<std::string> output_path;
        std::string cwd;
        Json reported;
    };
    Row const rows[] = {
        // The declared output is written: a run that leaves it as it was fails.
        { __LINE__, { "-c", "pwd; touch \"$0\"", name }, std::nullopt, "", name },
        { __LINE__, { "-c", "pwd", "-y" }, "   ", "", "-y" },
        { __LINE__, { "-c", "pwd" }, name, "", name },
        // The output path's folder, whatever the words name: the path is trimmed to find it.
        { __LINE__, { "-c", "pwd" }, m_dir.path().string() + "/ lead.wav ", m_dir.path().string(),
            m_dir.path().string() + "/ lead.wav " },
        { __LINE__, { "-c", "pwd; touch \"$0\"", "x.mp4" }, m_dir.path().string() + "/sub/x.mp4", m_dir.path().string() + "/sub",
            m_dir.path().string() + "/sub/x.mp4" },
        { __LINE__, {}, std::nullopt, "", nullptr },
        // A network output names no folder here: the child runs in ours.
        { __LINE__, { "-c", "pwd" }, "rtmp://127.0.0.1/live/key", "", "rtmp://127.0.0.1/live/key" },
    };
    std::ofstream(here / name) << "12345";
    std::filesystem::create_directories(m_dir / "sub");
    int n = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto id = "o" + std::to_string(n++);
        run({ .task_id = id, .task_type = "ffmpeg", .command = "/bin/sh", .args = row.args, .output_path = row.output_path });
        auto seen = trace(id);
        ASSERT_GE(seen.size(), 3u);
        EXPECT_THAT(seen[1], ::testing::StartsWith("stdout:[runner] executable=/bin/sh cwd=" + row.cwd + " cmd="));
        if (!row.args.empty()) {
            EXPECT_EQ(seen[2], "stdout:" + (row.cwd.empty() ? here.string() : row.cwd));
        }
        auto final = final_event(id);
        EXPECT_EQ(final["event_type"], "complete");
        EXPECT_EQ(final["output_path"], row.reported);
        std::error_code missing;
        auto const size = row.reported.is_string() ? std::filesystem::file_size(row.reported.get<std::string>(), missing) : 0;
        EXPECT_EQ(final["output_size"], row.reported.is_string() && !missing ? Json(size) : Json(nullptr));
    }
    std::filesystem::remove(here / name);
}

// Every relative name of a command lands in one folder, the output path's, or the run does
// not start: never beside us, reported as done.
TEST_F(Runner, ARunTakesTheOutputPathsFolderOrFailsNamingIt)
{
    auto const here = std::filesystem::current_path();
    auto const name = "ombrix-working-" + std::to_string(::getpid()) + ".out";
    auto const dir = m_dir.path().string();
    std::filesystem::create_directories(m_dir / "out");
    std::filesystem::create_directories(m_dir / "a\\b");
    std::ofstream(m_dir / "file") << "x";
    // Writes its relative output and says where it ran.
    std::vector<std::string> const writes { "-c", "pwd; touch \"$0\"", name };
    struct Row {
        int line;
        std::string output_path;
        std::string cwd; // empty: refused with message
        std::string message;
    };
    Row const rows[] = {
        { __LINE__, dir + "/missing/" + name, "", "the output folder " + dir + "/missing does not exist" },
        { __LINE__, " " + dir + "/missing/deeper/" + name + " ", "", "the output folder " + dir + "/missing/deeper does not exist" },
        { __LINE__, dir + "/file/" + name, "", "the output folder " + dir + "/file is not a folder" },
        // A folder's own path: a command with no output file runs in it.
        { __LINE__, dir + "/out/", dir + "/out", "" },
        { __LINE__, dir + "/missing/", "", "the output folder " + dir + "/missing does not exist" },
        { __LINE__, "file:" + dir + "/out/" + name, dir + "/out", "" },
        // A backslash is a character of a name.
        { __LINE__, dir + "/a\\b/" + name, dir + "/a\\b", "" },
        // FFmpeg makes a variant's folder: the child runs in the nearest one there.
        { __LINE__, dir + "/out/v_%v/" + name, dir + "/out", "" },
        // A "%" that is no pattern: the folder is simply not there.
        { __LINE__, dir + "/out/100%/" + name, "", "the output folder " + dir + "/out/100% does not exist" },
    };
    int n = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const id = "wf" + std::to_string(n++);
        run({ .task_id = id, .task_type = "ffmpeg", .command = "/bin/sh", .args = writes, .output_path = row.output_path });
        auto const final = final_event(id);
        EXPECT_FALSE(std::filesystem::exists(here / name)) << trace(id)[1];
        std::filesystem::remove(here / name);
        if (row.cwd.empty()) {
            EXPECT_EQ(final["error_message"], row.message);
            EXPECT_EQ(history(id)->error_message, row.message);
            continue;
        }
        EXPECT_EQ(final["event_type"], "complete") << final.dump();
        EXPECT_EQ(trace(id)[2], "stdout:" + row.cwd);
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(row.cwd) / name));
    }
}

// A name read from the disk that is not UTF-8 stays in the message, its bytes replaced.
TEST_F(Runner, AnErrorNamingAFileThatIsNotUtf8KeepsItsTextInTheHistory)
{
    auto const folder = m_dir / "g";
    std::filesystem::create_directories(folder);
    auto const odd = folder / "\xff\xfe.wav";
    std::ofstream(odd) << "original";
    std::filesystem::create_hard_link(odd, folder / "out.bin");
    run({ .task_id = "odd", .task_type = "ffmpeg", .command = "/bin/sh",
        .args = { "-c", "exit 0", "-pattern_type", "glob", "-i", (folder / "*.wav").string(), "out.bin" },
        .output_path = (folder / "out.bin").string() });
    auto const message = "the output out.bin is the same file as the input " + folder.string()
        + "/\xEF\xBF\xBD\xEF\xBF\xBD.wav: it would be overwritten";
    EXPECT_EQ(final_event("odd")["error_message"], message);
    EXPECT_EQ(history("odd")->error_message, message);
    auto const listed = call("get_task_history", Json::object());
    ASSERT_TRUE(listed.ok) << listed.payload;
    EXPECT_THAT(listed.payload, ::testing::HasSubstr(Json(message).dump()));
    EXPECT_EQ(tests::read_bytes(odd), "original");
}

TEST_F(Runner, ATaskThatWouldWriteOverItsInputOrBesideUsDoesNotStart)
{
    auto const downloads = m_dir / "Downloads";
    std::filesystem::create_directories(downloads);
    auto const input = downloads / "in.mp4";
    std::ofstream(input) << "original";
    std::filesystem::create_symlink(input, downloads / "link.mp4");
    std::filesystem::create_hard_link(input, downloads / "hard.mp4");
    std::filesystem::create_hard_link(input, downloads / "seg0.mp4");
    std::filesystem::create_hard_link(input, downloads / "clock-1.mp4");
    auto const in = input.string(), folder = downloads.string();
    auto const ran = downloads / "ran";
    auto const refused = [](std::string output, std::string input) {
        return "the output " + output + " is the same file as the input " + input + ": it would be overwritten";
    };
    // $1 is the input, $2 the output, as a converter would take them.
    auto const writer = "touch '" + ran.string() + "'; printf new > \"$2\"";
    struct Row {
        int line;
        std::vector<std::string> args;
        std::optional<std::string> input_path;
        std::optional<std::string> output_path;
        std::string message; // empty: it runs
    };
    Row const rows[] = {
        // The output folder joined to a relative output: two texts, one file.
        { __LINE__, { "-c", writer, "-i", in, "in.mp4" }, in, folder + "/in.mp4", refused("in.mp4", in) },
        { __LINE__, { "-c", writer, "-i", in, "link.mp4" }, in, folder + "/link.mp4", refused("link.mp4", in) },
        { __LINE__, { "-c", writer, "-i", "link.mp4", "hard.mp4" }, std::nullopt, folder + "/hard.mp4", refused("hard.mp4", "link.mp4") },
        { __LINE__, { "-c", writer, "-i", "file:in.mp4", "./in.mp4" }, std::nullopt, folder + "/x.mp4", refused("./in.mp4", "file:in.mp4") },
        // Only the page's own record names the input.
        { __LINE__, { "-c", writer, "-i", "pipe:0", "in.mp4" }, in, folder + "/in.mp4", refused("in.mp4", in) },
        // Any output, not only the last: FFmpeg writes each in turn.
        { __LINE__, { "-c", writer, "-y", "-i", in, "-map", "0:a", "a.m4a", "-map", "0:a", "-t", "0.5", "in.mp4", "-map", "0:v", "b.mp4" },
            in, folder + "/a.m4a", refused("in.mp4", in) },
        // After an option that takes no value the word is an output, not its value.
        { __LINE__, { "-c", writer, "-i", in, "-benchmark", "in.mp4", "out.mp4" }, in, folder + "/out.mp4", refused("in.mp4", in) },
        { __LINE__, { "-c", writer, "-i", in, "-noautorotate", "link.mp4", "out.mp4" }, in, folder + "/out.mp4", refused("link.mp4", in) },
        // An option's value may be a file written: a statistics file, a progress report.
        { __LINE__, { "-c", writer, "-i", in, "-vstats_file", "hard.mp4", "out.mp4" }, in, folder + "/out.mp4", refused("hard.mp4", in) },
        { __LINE__, { "-c", writer, "-i", in, "-progress", "file:" + in, "out.mp4" }, in, folder + "/out.mp4", refused(in, in) },
        // Words that name a file inside them: each slave of a tee list, the file "md5:" writes.
        { __LINE__, { "-c", writer, "-i", in, "-f", "tee", "[f=mp4]in.mp4|[f=null]-" }, in, folder + "/in.mp4", refused("in.mp4", in) },
        { __LINE__, { "-c", writer, "-i", in, "tee:out.mp4|link.mp4" }, in, folder + "/out.mp4", refused("link.mp4", in) },
        { __LINE__, { "-c", writer, "-i", in, "-f", "mp4", "md5:hard.mp4" }, in, folder + "/hard.mp4", refused("hard.mp4", in) },
        // A slave is written by its own format: the last "f" given, a nested list, a fifo's.
        { __LINE__, { "-c", writer, "-i", in, "-f", "tee", "[f=null:f=mp4]in.mp4|[f=null]-" }, in, folder + "/x.mp4", refused("in.mp4", in) },
        { __LINE__, { "-c", writer, "-i", in, "-f", "tee", "[f=tee]'[f=mp4]link.mp4'" }, in, folder + "/x.mp4", refused("link.mp4", in) },
        { __LINE__, { "-c", writer, "-i", in, "-f", "fifo", "-fifo_format", "tee", "[f=mp4]hard.mp4|[f=null]-" }, in, folder + "/x.mp4",
            refused("hard.mp4", in) },
        { __LINE__, { "-c", writer, "-i", in, "-f", "tee", "[f=segment:segment_list=hard.mp4]s%d.ts" }, in, folder + "/x.mp4",
            refused("hard.mp4", in) },
        // A name made by the clock may be any name its conversions make.
        { __LINE__, { "-c", writer, "-i", "clock-1.mp4", "-f", "segment", "-strftime", "1", "clock-%s.mp4" }, std::nullopt,
            folder + "/x.mp4", refused("clock-%s.mp4", "clock-1.mp4") },
        // A pattern is every name it makes: seg0.mp4 is one of seg%d.mp4's.
        { __LINE__, { "-c", writer, "-i", "seg0.mp4", "-f", "segment", "seg%d.mp4" }, std::nullopt, folder + "/seg%d.mp4",
            refused("seg%d.mp4", "seg0.mp4") },
        // No shell is there: "2>&1" is a word like any other, here a file written.
        { __LINE__, { "-c", writer + "; : > \"$3\"", "-i", in, "out.mp4", "2>&1" }, in, folder + "/out.mp4", "" },
        // The value of "-i" is read, and so is every input.
        { __LINE__, { "-c", writer + "; : > \"$4\"", "-i", in, "-i", "in.mp4", "out.mp4" }, in, folder + "/out.mp4", "" },
        { __LINE__, { "-c", writer, "-i", in, "out.mp4" }, in, folder + "/out.mp4", "" },
    };
    int n = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto id = "same" + std::to_string(n++);
        bool const stopped = expect_ran_or_refused(
            { .task_id = id, .task_type = "ffmpeg", .command = "/bin/sh", .args = row.args, .input_path = row.input_path,
                .output_path = row.output_path },
            ran, row.message);
        EXPECT_EQ(tests::read_bytes(input), "original");
        if (!stopped)
            continue;
        EXPECT_EQ(trace(id).size(), 3u);
        EXPECT_EQ(history(id)->status, "error");
        EXPECT_EQ(history(id)->error_message, row.message);
    }
    EXPECT_EQ(tests::read_bytes(downloads / "out.mp4"), "new");
}

TEST_F(Runner, ATaskThatWouldWriteOverTheProgramsOwnFilesDoesNotStart)
{
    auto const data = m_dir / "data";
    std::filesystem::create_directories(data / "webview" / "store");
    auto const database = data / "ombrix.db", log = data / "OmbriX.log", program = m_dir / "ffmpeg";
    std::ofstream(database) << "database";
    std::ofstream(log) << "log";
    // The active FFmpeg may be a script: written over, the next run would fail to start.
    std::ofstream(program) << "#!/bin/sh\ntouch \"$1\"\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    std::filesystem::create_symlink(log, m_dir / "log-link");
    services::set_own_files({ .files = { database, database.string() + "-wal", database.string() + "-shm", log },
        .folders = { data / "webview" } });
    auto const ran = data / "ran";
    auto const own = [](std::string output, std::filesystem::path const& file) {
        return "the output " + output + " is the program's own file " + file.string() + ": it would be overwritten";
    };
    struct Row {
        int line;
        std::string command;
        std::vector<std::string> args;
        std::string message;
    };
    auto const writer = "touch '" + ran.string() + "'";
    auto const sh = std::string("/bin/sh");
    Row const rows[] = {
        { __LINE__, sh, { "-c", writer, "-y", "-f", "lavfi", "-i", "sine", "-t", "1", "-f", "wav", database.string() },
            own(database.string(), database) },
        // A journal that is not there yet would be read as the database's.
        { __LINE__, sh, { "-c", writer, "-f", "wav", "ombrix.db-wal" }, own("ombrix.db-wal", database.string() + "-wal") },
        { __LINE__, sh, { "-c", writer, "-f", "wav", (m_dir / "log-link").string() }, own((m_dir / "log-link").string(), log) },
        { __LINE__, sh, { "-c", writer, "-progress", "OmbriX.log", "out.wav" }, own("OmbriX.log", log) },
        { __LINE__, sh, { "-c", writer, "webview/store/x.wav" },
            "the output webview/store/x.wav is inside the program's own folder " + (data / "webview").string() + ": it would be overwritten" },
        { __LINE__, program.string(), { (m_dir / "ffmpeg").string() }, own((m_dir / "ffmpeg").string(), program) },
        { __LINE__, sh, { "-c", writer + "; : > \"$0\"", "ombrix.db.wav" }, "" },
    };
    int n = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        expect_ran_or_refused({ .task_id = "own" + std::to_string(n++), .task_type = "ffmpeg", .command = row.command,
                                  .args = row.args, .output_path = (data / "out.wav").string() },
            ran, row.message);
    }
    EXPECT_EQ(tests::read_bytes(database), "database");
    EXPECT_EQ(tests::read_bytes(log), "log");
    EXPECT_FALSE(std::filesystem::exists(database.string() + "-wal"));
    EXPECT_THAT(tests::read_bytes(program), ::testing::StartsWith("#!/bin/sh"));
    services::set_own_files({});
}

TEST_F(Runner, ASecondTaskOntoARunningTasksOutputDoesNotStart)
{
    auto const folder = m_dir / "out";
    std::filesystem::create_directories(folder);
    auto const gate = m_dir / "go";
    auto const same = folder / "same.wav";
    // The first holds its output, not yet written, until the gate opens; it also writes a file
    // its words do not name, which only its open descriptor tells.
    auto const opened = folder / "opened";
    auto first = shell_task("first",
        "exec 3>> hidden.log; touch '" + opened.string() + "'; while [ ! -e '" + gate.string()
            + "' ]; do sleep 0.02; done; printf first > \"$0\"",
        same.string());
    first.args.insert(first.args.end(), { "same.wav", "/dev/null", "--", "-dash.wav", "part%03d.wav" });
    ASSERT_EQ(call("cli_task_submit", { { "tasks", Json::array({ Json::parse(first.serialize()) }) } }), ok("1"));
    auto deadline = std::chrono::steady_clock::now() + tests::patience;
    while (!std::filesystem::exists(opened) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(opened));

    auto const ran = folder / "ran";
    auto const writer = "touch '" + ran.string() + "'; printf second > \"$0\"";
    auto const busy = [](std::string output) { return "the output " + output + " is being written by another running task"; };
    std::filesystem::create_directories(m_dir / "elsewhere");
    std::filesystem::create_symlink(folder, m_dir / "elsewhere" / "link");
    struct Row {
        int line;
        std::vector<std::string> args;
        std::string output_path;
        std::string message;
    };
    Row const rows[] = {
        { __LINE__, { "-c", writer, "same.wav" }, same.string(), busy("same.wav") },
        // The same file by another name, while it does not exist yet.
        { __LINE__, { "-c", writer, "./same.wav" }, (folder / "x.wav").string(), busy("./same.wav") },
        { __LINE__, { "-c", writer, "link/same.wav" }, (m_dir / "elsewhere" / "x.wav").string(), busy("link/same.wav") },
        { __LINE__, { "-c", writer, "-map", "0", "same.wav", "other.wav" }, (folder / "other.wav").string(), busy("same.wav") },
        // The word after "--" is an output, whatever it looks like.
        { __LINE__, { "-c", writer, "--", "-dash.wav" }, (folder / "-dash.wav").string(), busy("-dash.wav") },
        // A pattern is every name it makes, on either side.
        { __LINE__, { "-c", writer, "part007.wav" }, (folder / "part007.wav").string(), busy("part007.wav") },
        { __LINE__, { "-c", writer, "-f", "segment", "part%d.wav" }, (folder / "part%d.wav").string(), busy("part%d.wav") },
        { __LINE__, { "-c", writer, "-f", "tee", "[f=wav]x.wav|[f=wav]same.wav" }, (folder / "x.wav").string(), busy("same.wav") },
        // What its child has open for writing, by any name.
        { __LINE__, { "-c", writer, "hidden.log" }, (folder / "hidden.log").string(), busy("hidden.log") },
        { __LINE__, { "-c", writer, "../elsewhere/link/hidden.log" }, (folder / "x.wav").string(), busy("../elsewhere/link/hidden.log") },
        // Devices take any number of writers.
        { __LINE__, { "-c", "touch '" + ran.string() + "'", "-f", "null", "/dev/null" }, (folder / "null.wav").string(), "" },
    };
    int n = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        expect_ran_or_refused({ .task_id = "second" + std::to_string(n++), .task_type = "ffmpeg", .command = "/bin/sh",
                                  .args = row.args, .output_path = row.output_path },
            ran, row.message);
    }

    std::ofstream(gate) << "";
    while (task::RunningTasks::global().contains("first") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(tests::read_bytes(same), "first");
    // Once the first has ended its output is free again.
    run({ .task_id = "after", .task_type = "ffmpeg", .command = "/bin/sh", .args = { "-c", "printf after > \"$0\"", "same.wav" },
        .output_path = same.string() });
    EXPECT_EQ(final_event("after")["event_type"], "complete");
    EXPECT_EQ(tests::read_bytes(same), "after");
}

TEST_F(Runner, TheDefaultDownloadFolderIsMadeWhenARunNeedsIt)
{
    // A profile that never had one: no user-dirs.dirs, no ~/Downloads.
    auto const home = m_dir / "home";
    std::filesystem::create_directories(home / "config");
    std::string const old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    char const* old_config = std::getenv("XDG_CONFIG_HOME");
    std::string const saved_config = old_config ? old_config : "";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);

    run(shell_task("default", "printf made > out.mp3", (home / "Downloads" / "out.mp3").string()));
    // A folder the user picked and lost is not made again behind their back.
    auto const picked = (home / "Picked" / "out.mp3").string();
    run(shell_task("picked", "printf made > '" + picked + "'", picked));

    ::setenv("HOME", old_home.c_str(), 1);
    if (old_config)
        ::setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(final_event("default")["event_type"], "complete");
    EXPECT_EQ(tests::read_bytes(home / "Downloads" / "out.mp3"), "made");
    EXPECT_EQ(final_event("picked")["event_type"], "error");
    EXPECT_FALSE(std::filesystem::exists(home / "Picked"));
}

TEST_F(Runner, TheErrorMessageKeepsEightLinesOfAFewHundredBytesWithTheirEnds)
{
    // 384 bytes of the start and 128 of the end, where FFmpeg gives its reason.
    auto const cut = [](std::string kept, std::size_t dropped, std::string tail) {
        return kept + " [line cut: " + std::to_string(dropped) + " more bytes dropped] " + tail;
    };
    std::string const forged = " [line cut: 999999 more bytes dropped]";
    auto const accents = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += "\xC3\xA9";
        return text;
    };
    std::string megabyte_lines;
    for (int i = 0; i < 8; ++i)
        megabyte_lines += (i > 0 ? "\n" : "") + cut(std::string(384, 'y'), 1048576 - 512, std::string(128, 'y'));
    std::string const long_folder = std::string(4085, 'd');
    struct Row {
        int line;
        std::string script;
        std::string message;
    };
    Row const rows[] = {
        // Past the process layer's own cut of the line, counted from what the child wrote.
        { __LINE__, "head -c 200000 /dev/zero | tr '\\0' x >&2; exit 1", cut(std::string(384, 'x'), 200000 - 512, std::string(128, 'x')) },
        { __LINE__, "for i in 1 2 3 4 5 6 7 8 9 10; do head -c 1048576 /dev/zero | tr '\\0' y >&2; echo >&2; done; exit 1",
            megabyte_lines },
        // 1 + 300 x 2 bytes: each cut falls inside a character and keeps clear of it.
        { __LINE__, "printf a >&2; yes '\xC3\xA9' | head -n 300 | tr -d '\\n' >&2; echo >&2; echo short >&2; exit 1",
            cut("a" + accents(191), 90, accents(64)) + "\nshort" },
        { __LINE__, "head -c 512 /dev/zero | tr '\\0' z >&2; exit 1", std::string(512, 'z') },
        // A marker the child wrote itself is text like any other, counted among what is cut.
        { __LINE__, "head -c 600 /dev/zero | tr '\\0' f >&2; printf '" + forged + "\\n' >&2; exit 1",
            cut(std::string(384, 'f'), 600 + forged.size() - 512, std::string(128 - forged.size(), 'f') + forged) },
        { __LINE__, "head -c 200000 /dev/zero | tr '\\0' f >&2; printf '" + forged + "\\n' >&2; exit 1",
            cut(std::string(384, 'f'), 200000 + forged.size() - 512, std::string(128 - forged.size(), 'f') + forged) },
        { __LINE__, "printf 'short" + forged + "\\n' >&2; exit 1", "short" + forged },
        // FFmpeg's reason after a path of 4 KiB stays in the message.
        { __LINE__, "echo \"" + long_folder + "/out.mp4: File name too long\" >&2; exit 1",
            cut(std::string(384, 'd'), 4085 + 28 - 512, std::string(100, 'd') + "/out.mp4: File name too long") },
    };
    int n = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto id = "long" + std::to_string(n++);
        run(shell_task(id, row.script));
        EXPECT_EQ(final_event(id)["error_message"], row.message);
        EXPECT_EQ(history(id)->error_message, row.message);
    }
}

TEST_F(Runner, RedrawsReachThePageAsTheyComeAndLeaveTheirLastStateInTheMessage)
{
    // 200 progress states, each after a carriage return, then FFmpeg's reason.
    run(shell_task("redraw", "i=1; while [ $i -le 200 ]; do printf 'frame=%d\\r' $i >&2; i=$((i+1)); done;"
                             " printf '\\nout.mp4: Invalid argument\\n' >&2; exit 1"));
    std::vector<std::string> lines;
    std::size_t redraws = 0;
    for (auto const& emitted : m_recorder->of_task("redraw")) {
        if (emitted.event != "media_task_log" || emitted.json()["stream"] != "stderr")
            continue;
        lines.push_back(emitted.json()["line"]);
        redraws += emitted.json().value("redraw", false) ? 1 : 0;
    }
    ASSERT_EQ(lines.size(), 201u);
    EXPECT_EQ(lines.front(), "frame=1");
    EXPECT_EQ(lines[199], "frame=200");
    EXPECT_EQ(lines.back(), "out.mp4: Invalid argument");
    EXPECT_EQ(redraws, 199u);
    // The message keeps the last state, not eight of the run of them.
    EXPECT_EQ(final_event("redraw")["error_message"], "frame=200\nout.mp4: Invalid argument");
    EXPECT_EQ(history("redraw")->error_message, "frame=200\nout.mp4: Invalid argument");
}

TEST_F(Runner, ARedrawOverALineThePageWasNotSentIsANewRow)
{
    // A blank line is not sent, so a redraw over it must not take the place of the line the
    // page shows before it: a terminal keeps that one ("Error A").
    struct Row {
        int line;
        std::string script;
        std::vector<std::string> shown;
    };
    Row const rows[] = {
        { __LINE__, "printf 'Error A\n   \rframe=1\rframe=2\n' >&2", { "Error A|below", "frame=1|below", "frame=2|over" } },
        { __LINE__, "printf 'Error A\n\t\rframe=1\n' >&2", { "Error A|below", "frame=1|below" } },
        // A blank redraw leaves the row where it was: the next redraw is drawn over it.
        { __LINE__, "printf 'A\nframe=1\r    \rframe=2\n' >&2", { "A|below", "frame=1|below", "frame=2|over" } },
        // Each stream on its own: a blank line on one leaves the other's redraws as they are.
        { __LINE__, "printf 'frame=1\r' >&2; printf ' \n'; printf 'frame=2\n' >&2", { "frame=1|below", "frame=2|over" } },
    };
    int n = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(::testing::Message() << "row at line " << row.line);
        auto const id = "blank" + std::to_string(n++);
        run(shell_task(id, row.script));
        std::vector<std::string> shown;
        for (auto const& emitted : m_recorder->of_task(id)) {
            if (emitted.event != "media_task_log" || emitted.json()["stream"] != "stderr")
                continue;
            shown.push_back(emitted.json()["line"].get<std::string>() + (emitted.json().value("redraw", false) ? "|over" : "|below"));
        }
        EXPECT_EQ(shown, row.shown);
    }
}

// A page that takes its events slowly, through the real event queue.
struct SlowPage final : framework::AppHandle::Impl {
    void emit(std::string_view event, nlohmann::json payload) override { emit_json_text(event, payload.dump()); }
    void emit_json_text(std::string_view event, std::string payload) override { emit_json_text(event, std::move(payload), nullptr); }
    void emit_json_text(std::string_view event, std::string payload, std::shared_ptr<framework::EventBacklog> backlog) override
    {
        queue.push(std::string(event), std::move(payload), std::move(backlog));
        auto const size = queue.size();
        for (auto seen = peak.load(); size > seen && !peak.compare_exchange_weak(seen, size);) { }
    }
    void post(std::function<void()> fn) override { fn(); }
    void window_op(std::string_view, framework::WindowOp) override { }

    // About 50,000 events a second, far below what a child writes.
    void take_until(std::function<bool(std::vector<Json> const&)> done)
    {
        auto const deadline = std::chrono::steady_clock::now() + tests::patience;
        while (!done(taken) && std::chrono::steady_clock::now() < deadline) {
            for (auto& event : queue.take(100))
                taken.push_back(Json::parse(event.payload_json));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    framework::EventQueue queue;
    std::atomic<std::size_t> peak { 0 };
    std::vector<Json> taken;
};

bool is_final(Json const& event)
{
    return event.contains("event_type") && (event["event_type"] == "complete" || event["event_type"] == "error");
}

TEST_F(Runner, ASlowPageHoldsTheChildBackAndGetsEveryLineInOrder)
{
    // At most the limit and what one read of a pipe brings on top of it are queued.
    auto const bound = framework::EventBacklog::default_limits.events + 64 * 1024 / 2;
    struct Row {
        char const* name;
        std::string script;
        bool kill;
    };
    // Marked, to be found from outside: its own /proc shows other numbers.
    auto const mark = "OMBRIX_TEST_MARK=" + m_dir.path().string();
    Row const rows[] = {
        { "seq", "seq 1 200000", false },
        { "yes killed", "export " + mark + "; exec yes", true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto page = std::make_shared<SlowPage>();
        auto task = shell_task(std::string("flood-") + row.name, row.script);
        auto run = std::async(std::launch::async,
            [&] { framework::Runtime::global().block_on(task::run_task(framework::AppHandle(page), task)); });
        if (row.kill) {
            page->take_until([](auto const& taken) { return taken.size() > 100000; });
            auto const marked = tests::living_marked(mark);
            ASSERT_EQ(marked.size(), 1u);
            ::kill(marked.front(), SIGKILL);
        }
        page->take_until([](auto const& taken) { return !taken.empty() && is_final(taken.back()); });
        ASSERT_EQ(run.wait_for(tests::patience), std::future_status::ready);
        EXPECT_LE(page->peak.load(), bound);

        auto const& taken = page->taken;
        ASSERT_GE(taken.size(), 3u);
        EXPECT_EQ(taken.back()["event_type"], row.kill ? "error" : "complete");
        std::size_t lines = 0;
        bool ordered = true;
        for (std::size_t i = 2; i + 1 < taken.size(); ++i) {
            auto const& line = taken[i]["line"];
            ordered = ordered && line == (row.kill ? Json("y") : Json(std::to_string(++lines)));
        }
        EXPECT_TRUE(ordered);
        if (!row.kill) {
            EXPECT_EQ(lines, 200000u);
        }
    }
}

TEST_F(Runner, ATaskEndsWithItsChildThoughABackgroundChildHoldsThePipes)
{
    auto const pid_file = m_dir / "sleeper";
    auto const task = shell_task("background", "echo started; sleep 150 & echo $! > '" + pid_file.string() + "'; exit 4", (m_dir / "out.bin").string());
    auto run = std::async(std::launch::async, [&] { this->run(task); });
    auto const ended = run.wait_for(tests::patience);
    pid_t sleeper = 0;
    std::ifstream(pid_file) >> sleeper;
    // The number is the one inside the child's PID namespace when it has one: only a process
    // that is the sleep is ended here.
    std::ifstream cmdline("/proc/" + std::to_string(sleeper) + "/cmdline");
    std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (sleeper > 0 && command.starts_with(std::string("sleep\0" "150", 9)))
        ::kill(sleeper, SIGKILL);
    ASSERT_EQ(ended, std::future_status::ready);
    EXPECT_EQ(final_event("background")["error_message"], "process exited with status exit code: 4");
    EXPECT_EQ(history("background")->status, "error");
    EXPECT_FALSE(task::RunningTasks::global().contains("background"));
}

TEST_F(Runner, ManyTasksAtOnceRunUnderTheRaisedLimitOfOpenFiles)
{
    // Each running task holds three descriptors: 150 of them need more than 128.
    rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max <= 1024)
        GTEST_SKIP() << "the hard limit of open files leaves no room";
    rlimit const low { 128, limit.rlim_max };
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    ASSERT_TRUE(platform::raise_open_file_limit().has_value());

    auto tasks = Json::array();
    for (int i = 0; i < 150; ++i)
        tasks.push_back(Json::parse(shell_task("many" + std::to_string(i), "[ \"$(ulimit -n)\" = 128 ] && sleep 3").serialize()));
    ASSERT_EQ(call("cli_task_submit", { { "tasks", tasks } }), ok("150"));
    auto const deadline = std::chrono::steady_clock::now() + tests::patience;
    auto const recorded = [&] { return m_pool->query("SELECT COUNT(*) FROM task_history WHERE status <> 'processing'")->fetch_optional([](auto const& r) { return r.int64(0); }); };
    while (**recorded() < 150 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto const finished = m_pool->query("SELECT COUNT(*) FROM task_history WHERE status = 'finished'")->fetch_optional([](auto const& r) { return r.int64(0); });
    EXPECT_EQ(**finished, 150);
}

// One run for each id: a second run under the id of a running one would write over its row
// (a run the end of the program cuts short would read "finished") and skip the check of its
// outputs against the first one's.
TEST_F(Runner, AnIdThatIsRunningOrTwiceInOneCallIsRefused)
{
    auto gate = m_dir / "go";
    auto marker = m_dir / "ran";
    auto const submit = [&](std::vector<records::MediaTaskRequest> const& tasks) {
        auto list = Json::array();
        for (auto const& task : tasks)
            list.push_back(Json::parse(task.serialize()));
        return call("cli_task_submit", { { "tasks", list } });
    };
    ASSERT_EQ(submit({ shell_task("same", "while [ ! -e '" + gate.string() + "' ]; do sleep 0.02; done") }), ok("1"));
    auto const deadline = std::chrono::steady_clock::now() + tests::patience;
    while (!history("same") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    auto const writer = shell_task("same", "touch '" + marker.string() + "'", (m_dir / "same.out").string());
    EXPECT_EQ(submit({ writer }), failed("the task id same is already running"));
    auto pair = writer;
    pair.task_id = "pair";
    EXPECT_EQ(submit({ pair, pair }), failed("the task id pair is given more than once"));
    EXPECT_FALSE(task::RunningTasks::global().contains("pair"));
    // Nothing of a refused call waits in the queue.
    EXPECT_EQ(**m_pool->query("SELECT COUNT(*) FROM media_queue")->fetch_optional([](auto const& r) { return r.int64(0); }), 0);

    std::ofstream(gate) << "";
    while (task::RunningTasks::global().contains("same") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(history("same")->status, "finished");
    EXPECT_FALSE(std::filesystem::exists(marker));
    // Ended, the id is free again.
    EXPECT_EQ(submit({ writer }), ok("1"));
    while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(std::filesystem::exists(marker));
    while (task::RunningTasks::global().contains("same") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST_F(Runner, RunningTasksAreReportedAndCannotBeCancelled)
{
    auto gate = m_dir / "go";
    auto task = shell_task("slow", "while [ ! -e '" + gate.string() + "' ]; do sleep 0.02; done");
    task.task_type = "convert-mp4";
    ASSERT_EQ(call("cli_task_submit", { { "tasks", Json::array({ Json::parse(task.serialize()) }) } }), ok("1"));

    auto deadline = std::chrono::steady_clock::now() + tests::patience;
    // The first log line follows the run's own removal of its queue row: from then on a
    // cancel finds only the running task.
    while (m_recorder->of_task("slow").size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    struct Row {
        int line;
        std::string command;
        Json args;
        Answer answer;
    };
    Row const rows[] = {
        { __LINE__, "media_task_has_running_by_type", Json::object(), ok("true") },
        { __LINE__, "media_task_has_running_by_type", { { "taskType", "   " } }, ok("true") },
        { __LINE__, "media_task_has_running_by_type", { { "taskType", "convert-mp4" } }, ok("true") },
        { __LINE__, "media_task_has_running_by_type", { { "taskType", " convert-mp4" } }, ok("false") },
        { __LINE__, "media_task_has_running_by_type", { { "taskType", "CONVERT-MP4" } }, ok("false") },
        { __LINE__, "media_task_cancel_task", { { "id", "slow" } },
            failed("task is running, cancel for running process is not supported yet") },
        { __LINE__, "media_task_cancel_task", { { "id", " slow" } }, ok("null") },
        { __LINE__, "media_task_clear_by_type_with_stop", { { "stopRunning", true } }, ok("0") },
        // An id shared with a running task, or twice in one call, would share its claim.
        { __LINE__, "cli_task_submit", { { "tasks", Json::array({ Json::parse(shell_task("slow", "true").serialize()) }) } },
            failed("the task id slow is already running") },
        { __LINE__, "cli_task_submit",
            { { "tasks", Json::array({ Json::parse(shell_task("twin", "true").serialize()), Json::parse(shell_task("twin", "true").serialize()) }) } },
            failed("the task id twin is given more than once") },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(call(row.command, row.args), row.answer);
    }
    EXPECT_TRUE(task::RunningTasks::global().contains("slow"));
    EXPECT_FALSE(task::RunningTasks::global().contains("twin"));
    EXPECT_EQ(queued_task_ids(), std::vector<std::string>());
    // Its row says so from the start, for the next start to find if the program ends now.
    ASSERT_TRUE(history("slow").has_value());
    EXPECT_EQ(history("slow")->status, "processing");
    EXPECT_EQ(history("slow")->error_message, std::nullopt);

    std::ofstream(gate) << "";
    while (task::RunningTasks::global().contains("slow") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(call("media_task_has_running_by_type", Json::object()), ok("false"));
    EXPECT_EQ(history("slow")->status, "finished");
}

TEST_F(Runner, TasksSubmittedTogetherRunSideBySide)
{
    // Each waits for the other's mark, so they can only finish when both run at once.
    auto a = m_dir / "a", b = m_dir / "b";
    auto wait_for = [](std::filesystem::path const& mine, std::filesystem::path const& other) {
        return "touch '" + mine.string() + "'; i=0; while [ ! -e '" + other.string() + "' ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done; [ -e '"
            + other.string() + "' ]";
    };
    auto first = shell_task("pair-a", wait_for(a, b) + " && : > a.out", (m_dir / "a.out").string());
    auto second = shell_task("pair-b", wait_for(b, a) + " && : > b.out", (m_dir / "b.out").string());
    ASSERT_EQ(call("cli_task_submit", { { "tasks", Json::array({ Json::parse(first.serialize()), Json::parse(second.serialize()) }) },
                                          { "priority", "whatever" } }),
        ok("2"));
    auto deadline = std::chrono::steady_clock::now() + tests::patience;
    auto const ended = [&](std::string const& id) { return history(id) && history(id)->status != "processing"; };
    while ((!ended("pair-a") || !ended("pair-b")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(history("pair-a").has_value());
    ASSERT_TRUE(history("pair-b").has_value());
    EXPECT_EQ(history("pair-a")->status, "finished");
    EXPECT_EQ(history("pair-b")->status, "finished");
}

}

namespace {

using namespace ombrix;
using namespace ombrix::tests;

using RealFfmpeg = Runner;

TEST_F(RealFfmpeg, AConversionRunsInTheOutputFolderAndAMissingInputFails)
{
    if (!std::filesystem::exists("/usr/bin/ffmpeg"))
        GTEST_SKIP() << "Debian's ffmpeg is not installed";
    auto make = platform::run_to_completion({ .program = "/usr/bin/ffmpeg",
        .args = { "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=10", "-y",
            (m_dir / "in.mp4").string() } });
    ASSERT_TRUE(make.has_value() && make->status.success());

    // Relative names: the child runs in the folder of the output path.
    auto out = m_dir / "out.mkv";
    run({ .task_id = "conv", .task_type = "ffmpeg", .command = "/usr/bin/ffmpeg",
        .args = { "-hide_banner", "-y", "-i", "in.mp4", "-c:v", "mpeg4", "out.mkv" }, .input_path = (m_dir / "in.mp4").string(),
        .output_path = out.string() });
    auto final = final_event("conv");
    EXPECT_EQ(final["event_type"], "complete") << final.dump();
    ASSERT_TRUE(std::filesystem::exists(out));
    EXPECT_EQ(final["output_size"], std::filesystem::file_size(out));
    EXPECT_EQ(final["file_type"], "video");
    EXPECT_EQ(history("conv")->status, "finished");
    auto seen = trace("conv");
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](auto const& s) { return s.starts_with("stderr:Input #0"); }));

    // Read at its own pace, FFmpeg redraws its progress: each state comes as a line of its
    // own, drawn over the one before, with no carriage return left in it.
    run({ .task_id = "paced", .task_type = "ffmpeg", .command = "/usr/bin/ffmpeg",
        .args = { "-hide_banner", "-y", "-re", "-i", "in.mp4", "-c:v", "mpeg4", "paced.mkv" }, .input_path = (m_dir / "in.mp4").string(),
        .output_path = (m_dir / "paced.mkv").string() });
    EXPECT_EQ(final_event("paced")["event_type"], "complete") << final_event("paced").dump();
    std::size_t progress = 0, redrawn = 0;
    for (auto const& emitted : m_recorder->of_task("paced")) {
        if (emitted.event != "media_task_log")
            continue;
        auto const line = emitted.json()["line"].get<std::string>();
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        progress += line.starts_with("frame=") ? 1 : 0;
        redrawn += emitted.json().value("redraw", false) ? 1 : 0;
    }
    EXPECT_GE(progress, 2u);
    EXPECT_EQ(redrawn, progress - 1);

    // Its own same-file check compares texts: here the input is named in full, the output
    // relative to the folder it runs in.
    auto const before = std::filesystem::file_size(m_dir / "in.mp4");
    run({ .task_id = "over", .task_type = "ffmpeg", .command = "/usr/bin/ffmpeg",
        .args = { "-y", "-i", (m_dir / "in.mp4").string(), "-c", "copy", "in.mp4" }, .input_path = (m_dir / "in.mp4").string(),
        .output_path = (m_dir / "in.mp4").string() });
    EXPECT_EQ(final_event("over")["event_type"], "error");
    EXPECT_EQ(history("over")->status, "error");
    EXPECT_EQ(std::filesystem::file_size(m_dir / "in.mp4"), before);

    // Nor does it see a middle output that is the input by another name.
    auto const whole = tests::read_bytes(m_dir / "in.mp4");
    run({ .task_id = "middle", .task_type = "ffmpeg", .command = "/usr/bin/ffmpeg",
        .args = { "-y", "-i", (m_dir / "in.mp4").string(), "-map", "0:v", "-c", "copy", "a.mkv", "-map", "0:v", "-c", "copy", "-t", "0.5",
            "in.mp4", "-map", "0:v", "-c", "copy", "b.mkv" },
        .input_path = (m_dir / "in.mp4").string(), .output_path = (m_dir / "a.mkv").string() });
    EXPECT_EQ(final_event("middle")["error_message"],
        "the output in.mp4 is the same file as the input " + (m_dir / "in.mp4").string() + ": it would be overwritten");
    EXPECT_EQ(tests::read_bytes(m_dir / "in.mp4"), whole);
    EXPECT_FALSE(std::filesystem::exists(m_dir / "a.mkv"));

    // Options that take no value: the input stays the input, the null muxer's "-" no file.
    run({ .task_id = "nostats", .task_type = "ffmpeg", .command = "/usr/bin/ffmpeg",
        .args = { "-nostats", "-i", (m_dir / "in.mp4").string(), "-filter_complex", "[0:v]null", "-f", "null", "-" },
        .input_path = (m_dir / "in.mp4").string() });
    EXPECT_EQ(final_event("nostats")["event_type"], "complete") << final_event("nostats").dump();
    run({ .task_id = "benchmark", .task_type = "ffmpeg", .command = "/usr/bin/ffmpeg",
        .args = { "-benchmark", "-y", "-i", "in.mp4", "-c:v", "mpeg4", "bench.mkv" }, .input_path = (m_dir / "in.mp4").string(),
        .output_path = (m_dir / "bench.mkv").string() });
    EXPECT_EQ(final_event("benchmark")["event_type"], "complete") << final_event("benchmark").dump();
    EXPECT_EQ(tests::read_bytes(m_dir / "in.mp4"), whole);

    run({ .task_id = "gone", .task_type = "ffmpeg", .command = "/usr/bin/ffmpeg",
        .args = { "-hide_banner", "-i", "missing.mp4", "out2.mp4" }, .output_path = (m_dir / "out2.mp4").string() });
    auto failed = final_event("gone");
    EXPECT_EQ(failed["event_type"], "error");
    EXPECT_THAT(failed["error_message"].get<std::string>(), ::testing::HasSubstr("missing.mp4: No such file or directory"));
    EXPECT_EQ(history("gone")->status, "error");
}

}

namespace {

std::string read_command(std::string const& command)
{
    std::string read;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return read;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        read.append(buffer, got);
    ::pclose(pipe);
    return read;
}

// Each file under the folder by relative name, and whether it holds anything.
std::map<std::string, bool> files_under(std::filesystem::path const& folder)
{
    std::map<std::string, bool> files;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[std::filesystem::relative(entry.path(), folder).string()] = entry.file_size() > 0;
    return files;
}

bool is_made_up_name(std::string const& name)
{
    static std::regex const generated(R"(output-\d+(-\d+)?\.\w+)");
    return std::regex_match(name, generated);
}

}

// Commands from FFmpeg's manuals (tests/fixtures/manual_commands.json), each run in bash and
// through the workbench's road: the page's own reading (shell check, rewrite for the picked
// inputs and output folder, the task it submits, by web/scripts/workbench-road.cjs) and this
// runner with Debian's FFmpeg. Exit and the files written must agree, but where the workbench
// refuses shell text, makes up an output after a null sink, or reads a quote inside a word
// as a character (rows marked "accepted").
// A picked folder that holds the input and hls/: the page writes every name in full, and the
// child runs in the output path's folder, hls/, whatever the words.
TEST_F(RealFfmpeg, APlaylistInASubFolderOfThePickedFolderIsWrittenWithItsSegments)
{
    if (!std::filesystem::exists("/usr/bin/ffmpeg"))
        GTEST_SKIP() << "Debian's ffmpeg is not installed";
    auto const picked = m_dir / "picked";
    std::filesystem::create_directories(picked / "hls");
    auto make = platform::run_to_completion({ .program = "/usr/bin/ffmpeg",
        .args = { "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=10", "-c:v", "mpeg4", "-y",
            (picked / "in.nut").string() } });
    ASSERT_TRUE(make.has_value() && make->status.success());
    auto const hls = picked / "hls";
    run({ .task_id = "hls", .task_type = "ffmpeg", .command = "/usr/bin/ffmpeg",
        .args = { "-nostdin", "-i", (picked / "in.nut").string(), "-c", "copy", "-f", "hls", "-hls_time", "0.3", "-hls_segment_filename",
            (hls / "file%03d.ts").string(), (hls / "out.m3u8").string() },
        .input_path = (picked / "in.nut").string(), .output_path = (hls / "out.m3u8").string() });
    EXPECT_EQ(final_event("hls")["event_type"], "complete") << final_event("hls").dump();
    EXPECT_THAT(trace("hls")[1], ::testing::StartsWith("stdout:[runner] executable=/usr/bin/ffmpeg cwd=" + hls.string() + " "));
    auto const playlist = tests::read_bytes(hls / "out.m3u8");
    EXPECT_THAT(playlist, ::testing::HasSubstr("file000.ts"));
    EXPECT_TRUE(std::filesystem::exists(hls / "file000.ts"));
}

// The page's words for a two-pass recipe typed in a folder, and for a null-sink check: every
// run takes the output folder, so pass 2 finds the log pass 1 left there, and nothing lands
// where the program runs.
TEST_F(RealFfmpeg, ATwoPassRecipeAndANullSinkRunInTheOutputFolder)
{
    if (!std::filesystem::exists("/usr/bin/ffmpeg"))
        GTEST_SKIP() << "Debian's ffmpeg is not installed";
    // A backslash in the folder's name: one folder for the page and the kernel.
    auto const out = m_dir / "picked\\out";
    std::filesystem::create_directories(out);
    auto make = platform::run_to_completion({ .program = "/usr/bin/ffmpeg",
        .args = { "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=10", "-y",
            (out / "in.mp4").string() } });
    ASSERT_TRUE(make.has_value() && make->status.success());
    auto const here = std::filesystem::current_path();
    std::filesystem::remove(here / "ffmpeg2pass-0.log");
    auto const in = (out / "in.mp4").string();
    auto const folder = out.string() + "/";
    struct Row {
        std::string id;
        std::vector<std::string> args;
        std::string output_path;
    };
    Row const rows[] = {
        { "pass1", { "-nostdin", "-y", "-i", in, "-c:v", "mpeg4", "-b:v", "100k", "-pass", "1", "-an", "-f", "null", "/dev/null" }, folder },
        { "pass2", { "-nostdin", "-y", "-i", in, "-c:v", "mpeg4", "-b:v", "100k", "-pass", "2", (out / "out.mp4").string() },
            (out / "out.mp4").string() },
        { "null", { "-nostdin", "-i", in, "-f", "null", "-" }, folder },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.id);
        run({ .task_id = row.id, .task_type = "ffmpeg", .command = "/usr/bin/ffmpeg", .args = row.args, .input_path = in,
            .output_path = row.output_path });
        EXPECT_EQ(final_event(row.id)["event_type"], "complete") << final_event(row.id).dump();
        EXPECT_THAT(trace(row.id)[1], ::testing::StartsWith("stdout:[runner] executable=/usr/bin/ffmpeg cwd=" + out.string() + " "));
        EXPECT_EQ(history(row.id)->status, "finished");
    }
    EXPECT_GT(std::filesystem::file_size(out / "ffmpeg2pass-0.log"), 0u);
    EXPECT_GT(std::filesystem::file_size(out / "out.mp4"), 0u);
    EXPECT_FALSE(std::filesystem::exists(here / "ffmpeg2pass-0.log"));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "picked"));
}

TEST_F(RealFfmpeg, CommandsFromTheManualsRunAsInBash)
{
    auto const inputs = m_dir / "inputs";
    std::filesystem::create_directories(inputs / "sub");
    std::filesystem::create_directories(inputs / "logs");
    auto const make = fmt::format(
        "cd '{}' && ffmpeg -v error -nostdin -f lavfi -i testsrc=d=1:s=64x48:r=10 -f lavfi -i sine=d=1 -c:v mpeg4 -c:a aac -shortest in.mp4"
        " && ffmpeg -v error -nostdin -i in.mp4 -t 0.5 -c copy a.mp4 && ffmpeg -v error -nostdin -ss 0.5 -i in.mp4 -c copy b.mp4"
        " && ffmpeg -v error -nostdin -i in.mp4 -c copy in.mkv && ffmpeg -v error -nostdin -i in.mp4 -c copy in.ts"
        " && ffmpeg -v error -nostdin -i a.mp4 -c copy a.ts && ffmpeg -v error -nostdin -i b.mp4 -c copy b.ts"
        " && ffmpeg -v error -nostdin -f lavfi -i sine=d=1 in.wav && ffmpeg -v error -nostdin -i in.mp4 -frames:v 1 in.png"
        " && ffmpeg -v error -nostdin -i in.mp4 -frames:v 5 img-%03d.jpeg"
        " && cp in.wav \"it's.wav\" && cp in.mp4 '6\"screen.mp4'"
        " && printf \"file 'a.mp4'\\nfile 'b.mp4'\\n\" > list.txt && printf ';FFMETADATA1\\ntitle=From a file\\n' > meta.txt && echo made",
        inputs.string());
    ASSERT_EQ(read_command(make), "made\n");

    std::ifstream table_file(OMBRIX_SOURCE_DIR "/tests/fixtures/manual_commands.json");
    auto const table = Json::parse(table_file);
    ASSERT_GE(table.size(), 72u);
    Json road_rows = Json::array();
    for (std::size_t k = 0; k < table.size(); ++k) {
        auto const bench = m_dir / "bench" / std::to_string(k);
        std::filesystem::create_directories(bench.parent_path());
        std::filesystem::copy(inputs, bench, std::filesystem::copy_options::recursive);
        road_rows.push_back({ { "id", "manual" + std::to_string(k) }, { "text", table[k]["text"] }, { "folder", bench.string() } });
    }
    std::ofstream(m_dir / "road.json") << road_rows.dump();
    auto const road = Json::parse(read_command(fmt::format(
        "node '" OMBRIX_SOURCE_DIR "/web/scripts/workbench-road.cjs' < '{}'", (m_dir / "road.json").string())));
    ASSERT_EQ(road.size(), table.size());

    // Each row in folders of its own, so the rows run side by side: hundreds of FFmpeg runs
    // one after another would outlast the suite's limit on a loaded machine.
    struct Ran {
        std::string bash_status;
        std::string outcome;
        std::string error;
    };
    std::vector<Ran> ran(table.size());
    std::atomic<std::size_t> next { 0 };
    auto const run_rows = [&] {
        for (std::size_t k; (k = next++) < table.size();) {
            std::string const text = table[k]["text"];
            auto const shell = m_dir / "bash" / std::to_string(k);
            std::filesystem::create_directories(shell.parent_path());
            std::filesystem::copy(inputs, shell, std::filesystem::copy_options::recursive);
            auto const script = m_dir / ("bash-" + std::to_string(k) + ".sh");
            std::ofstream(script) << text << "\n";
            ran[k].bash_status = read_command(
                fmt::format("cd '{}' && bash --norc '{}' < /dev/null > /dev/null 2>&1; echo $?", shell.string(), script.string()));
            if (road[k].contains("refused")) {
                ran[k].outcome = "refused " + road[k]["refused"].get<std::string>();
            } else if (auto task = MediaTaskRequest::deserialize(road[k]["task"])) {
                run(*task);
                auto const final = final_event(task->task_id);
                ran[k].outcome = final["event_type"];
                if (ran[k].outcome == "error")
                    ran[k].error = final["error_message"].get<std::string>();
            } else {
                ADD_FAILURE() << "the page's task does not read back: " << text;
            }
        }
    };
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < std::clamp(std::thread::hardware_concurrency(), 2u, 8u); ++i)
        workers.emplace_back(run_rows);
    for (auto& worker : workers)
        worker.join();

    std::string report = "row | source | command | bash | workbench | files | verdict\n";
    std::vector<std::string> unexpected;
    int same = 0;
    for (std::size_t k = 0; k < table.size(); ++k) {
        std::string const text = table[k]["text"];
        auto const shell = m_dir / "bash" / std::to_string(k);
        auto const& bash_status = ran[k].bash_status;
        bool const bash_ok = bash_status == "0\n";
        auto const bench = m_dir / "bench" / std::to_string(k);
        auto const& outcome = ran[k].outcome;
        auto const& error = ran[k].error;
        auto const bash_files = files_under(shell), bench_files = files_under(bench);
        std::vector<std::string> differ;
        bool made_up = false;
        for (auto const& [name, full] : bench_files)
            if (!bash_files.contains(name) || bash_files.at(name) != full) {
                made_up = made_up || is_made_up_name(name);
                differ.push_back((is_made_up_name(name) ? "+" : "workbench only: ") + name);
            }
        for (auto const& [name, full] : bash_files)
            if (!bench_files.contains(name) || bench_files.at(name) != full)
                differ.push_back("bash only: " + name);
        bool const same_exit = (outcome == "complete") == bash_ok;
        std::string verdict;
        if (same_exit && differ.empty()) {
            verdict = "same";
            ++same;
        } else if (table[k].contains("accepted") && outcome.starts_with("refused")) {
            // A row the workbench reads otherwise than bash is still run there.
            verdict = "DIFFERS";
            unexpected.push_back(text + " (" + outcome + (error.empty() ? "" : ": " + error) + ")");
        } else if (outcome.starts_with("refused")) {
            verdict = "refused: a shell reads it otherwise";
        } else if (same_exit && made_up && std::all_of(differ.begin(), differ.end(), [](auto const& d) { return d.starts_with('+'); })) {
            verdict = "a made-up output after a sink";
        } else if (table[k].contains("accepted")) {
            verdict = table[k]["accepted"];
        } else {
            verdict = "DIFFERS";
            unexpected.push_back(text + (error.empty() ? "" : " (" + error + ")"));
        }
        std::string files;
        for (auto const& d : differ)
            files += (files.empty() ? "" : ", ") + d;
        report += fmt::format("{} | {} | {} | {} | {} | {} | {}\n", k + 1, table[k]["source"].get<std::string>(), text,
            bash_ok ? "exit 0" : "exit " + bash_status.substr(0, bash_status.size() - 1), outcome, files, verdict);
    }
    report += fmt::format("{} of {} the same\n", same, table.size());
    std::ofstream(OMBRIX_BINARY_DIR "/manual_commands.txt") << report;
    std::fputs(report.c_str(), stdout);
    EXPECT_THAT(unexpected, ::testing::IsEmpty());
}
