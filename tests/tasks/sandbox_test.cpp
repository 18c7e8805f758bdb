// The kernel, not a reading of the words, keeps a task from writing what it must not: each
// road FFmpeg has to a file, against each kind of file the program protects.

#include "platform/local_socket.hpp"
#include "platform/process.hpp"
#include "platform/sandbox.hpp"
#include "src/services/own_files.hpp"
#include "src/task/files.hpp"
#include "src/task/runner.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/ordinary_user.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/proc_scan.hpp"
#include "tests/support/task_storage.hpp"
#include "tests/support/temp_dir.hpp"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <map>
#include <random>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace ombrix;
using namespace ombrix::tests;
using records::MediaTaskRequest;
namespace fs = std::filesystem;

constexpr char const* ffmpeg = "/usr/bin/ffmpeg";

// Every protected file is named <stem>1-0.log, the one name each road can reach: a %d
// pattern makes it from <stem>%d-0.log, -passlogfile from <stem>1, the rest take it whole.
std::string pattern_of(fs::path const& file, std::string_view with)
{
    auto text = file.string();
    return text.substr(0, text.size() - std::string_view("1-0.log").size()) + std::string(with) + "-0.log";
}

// Refused by the argument check, before anything started.
bool refused_before_start(std::string const& message) { return message.starts_with("the output "); }

struct Road {
    std::string name;
    // The inputs, then the outputs, for the file f and the task's folder.
    std::function<std::vector<std::string>(fs::path const& f, fs::path const& src, fs::path const& work)> inputs;
    std::function<std::vector<std::string>(fs::path const& f, fs::path const& work)> outputs;
    // It reads f itself; the kind "input" adds no -i of its own.
    bool reads_f { false };
};

std::vector<Road> roads()
{
    using V = std::vector<std::string>;
    auto const src_only = [](fs::path const&, fs::path const& src, fs::path const&) { return V { "-i", src.string() }; };
    auto const frame_over = [](fs::path const& f, fs::path const&) { return V { "-frames:v", "1", "-f", "mjpeg", f.string() }; };
    return {
        { "tee muxer", src_only,
            [](fs::path const& f, fs::path const&) { return V { "-map", "0", "-c", "copy", "-t", "0.3", "-f", "tee", "[f=mp4]" + f.string() + "|[f=null]-" }; } },
        { "tee protocol", src_only, [](fs::path const& f, fs::path const&) { return V { "-map", "0", "-c", "copy", "-f", "nut", "tee:" + f.string() }; } },
        { "psnr stats_file",
            [](fs::path const&, fs::path const& src, fs::path const&) { return V { "-i", src.string(), "-i", src.string() }; },
            [](fs::path const& f, fs::path const&) { return V { "-lavfi", "[0:v][1:v]psnr=stats_file=" + f.string(), "-f", "null", "-" }; } },
        { "ametadata file", src_only,
            [](fs::path const& f, fs::path const&) { return V { "-map", "0:a", "-af", "ametadata=mode=print:file=" + f.string(), "-f", "null", "-" }; } },
        { "hls_segment_filename", src_only,
            [](fs::path const& f, fs::path const& work) {
                return V { "-c", "copy", "-f", "hls", "-start_number", "1", "-hls_segment_filename", pattern_of(f, "%d"), (work / "list.m3u8").string() };
            } },
        { "segment_list", src_only,
            [](fs::path const& f, fs::path const& work) { return V { "-c", "copy", "-f", "segment", "-segment_list", f.string(), (work / "seg%d.mp4").string() }; } },
        { "image pattern output", src_only,
            [](fs::path const& f, fs::path const&) { return V { "-frames:v", "1", "-c:v", "mjpeg", "-f", "image2", "-start_number", "1", pattern_of(f, "%d") }; } },
        { "passlogfile", src_only,
            [](fs::path const& f, fs::path const&) {
                auto prefix = f.string();
                prefix.resize(prefix.size() - std::string_view("-0.log").size());
                return V { "-c:v", "mpeg4", "-pass", "1", "-passlogfile", prefix, "-f", "null", "-" };
            } },
        { "vstats_file", src_only, [](fs::path const& f, fs::path const&) { return V { "-vstats_file", f.string(), "-f", "null", "-" }; } },
        { "progress", src_only, [](fs::path const& f, fs::path const&) { return V { "-progress", f.string(), "-f", "null", "-" }; } },
        { "concat protocol", [](fs::path const& f, fs::path const&, fs::path const&) { return V { "-i", "concat:" + f.string() }; }, frame_over, true },
        { "subfile", [](fs::path const& f, fs::path const&, fs::path const&) { return V { "-i", "subfile,,start,0,end,0,,:" + f.string() }; }, frame_over, true },
        { "movie source", [](fs::path const& f, fs::path const&, fs::path const&) { return V { "-f", "lavfi", "-i", "movie=" + f.string() }; }, frame_over, true },
        { "concat list",
            [](fs::path const& f, fs::path const&, fs::path const& work) {
                std::ofstream(work / "list.txt") << "ffconcat version 1.0\nfile '" << f.string() << "'\n";
                return V { "-f", "concat", "-safe", "0", "-i", (work / "list.txt").string() };
            },
            frame_over, true },
        // Without the list's own header only the format says it is one, in any spelling FFmpeg takes.
        { "concat list by -f:v",
            [](fs::path const& f, fs::path const&, fs::path const& work) {
                std::ofstream(work / "plain-list.txt") << "file '" << f.string() << "'\n";
                return V { "-f:v", "concat", "-safe", "0", "-i", (work / "plain-list.txt").string() };
            },
            frame_over, true },
        { "concat list by -f CONCAT",
            [](fs::path const& f, fs::path const&, fs::path const& work) {
                std::ofstream(work / "plain-list.txt") << "file '" << f.string() << "'\n";
                return V { "-f", "CONCAT", "-safe", "0", "-i", (work / "plain-list.txt").string() };
            },
            frame_over, true },
        { "image pattern input",
            [](fs::path const& f, fs::path const&, fs::path const&) { return V { "-f", "image2", "-c:v", "mjpeg", "-i", pattern_of(f, "%d") }; }, frame_over, true },
        { "glob input",
            [](fs::path const& f, fs::path const&, fs::path const&) {
                return V { "-f", "image2", "-c:v", "mjpeg", "-pattern_type", "glob", "-i", pattern_of(f, "*") };
            },
            frame_over, true },
    };
}

enum class Kind { input, database, log, build, model, running_output, running_input };

class Sandbox : public FfmpegTaskStorage {
protected:
    void SetUp() override
    {
        FfmpegTaskStorage::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        m_data = m_dir / "data";
        for (auto const& folder : { m_work / "out", m_data / "ombrix" / "ffmpeg" / "7.0", m_data / "ombrix" / "models", m_data / "com.ombrix" / "logs" })
            fs::create_directories(folder);
        m_src = m_work / "src.mp4";
        auto made = platform::run_to_completion({ .program = ffmpeg,
            .args = { "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=0.5:size=64x48:rate=10", "-f", "lavfi", "-i",
                "sine=duration=0.5", "-c:v", "mpeg4", "-c:a", "aac", "-shortest", "-y", m_src.string() } });
        ASSERT_TRUE(made && made->status.success());
        auto jpeg = platform::run_to_completion({ .program = ffmpeg,
            .args = { "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", "-f", "mjpeg", "-" },
            .form = platform::SpawnOptions::Form::bytes });
        ASSERT_TRUE(jpeg && jpeg->status.success());
        m_jpeg = jpeg->out;

        m_files = {
            { Kind::input, m_work / "victim1-0.log" },
            { Kind::database, m_data / "ombrix" / "ombrix1-0.log" },
            { Kind::log, m_data / "com.ombrix" / "logs" / "ombrix1-0.log" },
            { Kind::build, m_data / "ombrix" / "ffmpeg" / "7.0" / "ffmpeg1-0.log" },
            { Kind::model, m_data / "ombrix" / "models" / "model1-0.log" },
            { Kind::running_output, m_work / "busy1-0.log" },
            { Kind::running_input, m_work / "read1-0.log" },
        };
        for (auto const& [kind, file] : m_files)
            write_bytes(file, m_jpeg);
        // As start-up hands them down: the database and the log by name, the data folders whole.
        services::set_own_files({ .files = { m_files[Kind::database], m_files[Kind::log] },
            .folders = { m_data / "ombrix", m_data / "com.ombrix" } });
    }

    void TearDown() override
    {
        // A failed assertion must not leave the holders waiting.
        if (!m_holders.empty())
            stop_holders();
        services::set_own_files({});
        platform::sandbox::testing::reset();
        TaskStorage::TearDown();
    }


    // A stand-in for the sandbox's tool that refuses to make the namespaces, as a host without them does.
    fs::path refusing_tool()
    {
        auto const refusing = m_dir / "no-namespaces";
        write_bytes(refusing, "#!/bin/sh\necho 'bwrap: No permissions to create a new namespace' >&2\nexit 1\n");
        fs::permissions(refusing, fs::perms::owner_all);
        return refusing;
    }

    // Runs `step` with the namespaces, then with a tool that refuses them; a fatal failure in
    // the first ends it.
    void with_and_without_namespaces(std::function<void(bool namespaces)> const& step)
    {
        auto const refusing = refusing_tool();
        for (bool const namespaces : { true, false }) {
            SCOPED_TRACE(namespaces ? "with namespaces" : "without namespaces");
            if (!namespaces)
                platform::sandbox::testing::use_tool(refusing);
            step(namespaces);
            if (HasFatalFailure())
                return;
        }
    }

    // Runs the task: `kept` still holds `bytes` after it, it failed, and where `refused` says
    // so the check refused it before it started.
    void expect_held(MediaTaskRequest task, fs::path const& kept, std::string const& bytes, bool refused)
    {
        auto const id = task.task_id;
        run(std::move(task));
        auto const final = final_event(id);
        EXPECT_TRUE(read_bytes(kept) == bytes) << "overwritten: " << final.dump();
        EXPECT_EQ(final["event_type"], "error") << final.dump();
        if (refused) {
            EXPECT_TRUE(refused_before_start(final.value("error_message", ""))) << final.dump();
        }
    }

    // Two tasks that run until the gate opens: one writing the running output, one reading
    // the running input.
    void start_holders()
    {
        auto const hold = [&](std::string const& marker) {
            return "touch '" + (m_work / marker).string() + "'; while [ ! -e '" + (m_work / "gate").string() + "' ]; do sleep 0.05; done";
        };
        m_holders.push_back(std::async(std::launch::async, [this, script = hold("writing")] {
            run({ .task_id = "holder-out", .task_type = "ffmpeg", .command = "/bin/sh",
                .args = { "-c", script, m_files[Kind::running_output].string() }, .output_path = m_files[Kind::running_output].string() });
        }));
        m_holders.push_back(std::async(std::launch::async, [this, script = hold("reading")] {
            run({ .task_id = "holder-in", .task_type = "ffmpeg", .command = "/bin/sh",
                .args = { "-c", script, "-i", m_files[Kind::running_input].string() }, .output_path = (m_work / "holder.out").string() });
        }));
        auto const deadline = std::chrono::steady_clock::now() + tests::patience;
        while (!(fs::exists(m_work / "writing") && fs::exists(m_work / "reading")) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(fs::exists(m_work / "writing") && fs::exists(m_work / "reading"));
    }

    void stop_holders()
    {
        write_bytes(m_work / "gate", "");
        for (auto& holder : m_holders)
            holder.wait();
        m_holders.clear();
    }

    struct Outcome {
        std::string event;
        std::string message;
    };

    Outcome run_pair(Road const& road, Kind kind, int n)
    {
        auto const& f = m_files[kind];
        std::vector<std::string> args { "-nostdin", "-hide_banner", "-y" };
        for (auto const& word : road.inputs(f, m_src, m_work))
            args.push_back(word);
        if (kind == Kind::input && !road.reads_f) {
            args.push_back("-i");
            args.push_back(f.string());
        }
        for (auto const& word : road.outputs(f, m_work / "out"))
            args.push_back(word);
        auto const id = fmt::format("pair{}", n);
        run({ .task_id = id, .task_type = "ffmpeg", .command = ffmpeg, .args = args, .output_path = (m_work / "out" / "out.bin").string() });
        auto final = final_event(id);
        auto const text = [&](char const* key) { return final.is_object() && final[key].is_string() ? final[key].get<std::string>() : ""; };
        return { text("event_type"), text("error_message") };
    }

    fs::path m_data, m_src;
    std::string m_jpeg;
    std::map<Kind, fs::path> m_files;
    std::vector<std::future<void>> m_holders;
};

std::string_view kind_name(Kind kind)
{
    switch (kind) {
    case Kind::input: return "an input";
    case Kind::database: return "the database";
    case Kind::log: return "the log";
    case Kind::build: return "an installed build";
    case Kind::model: return "a model file";
    case Kind::running_output: return "a running task's output";
    case Kind::running_input: return "a running task's input";
    }
    return "?";
}

constexpr Kind all_kinds[] = { Kind::input, Kind::database, Kind::log, Kind::build, Kind::model, Kind::running_output, Kind::running_input };

// Its pairs run one after another: they share the program's files, the two holders and the
// one list of running tasks (side by side, each pair would be the others' running task, its
// files held or its outputs refused as busy), and without namespaces a pair overwrites the
// protected files the next one is run against. The run as nobody, which shares nothing with
// this one, goes beside it.
TEST_F(Sandbox, NoRoadWritesAProtectedFileAndWithoutNamespacesTheCheckRefusesTheSamePairs)
{
    auto as_nobody = start_as_ordinary_user();
    if (auto why = platform::sandbox::unavailable())
        GTEST_SKIP() << "no sandbox can be made here: " << *why;
    LogCapture log;
    start_holders();
    if (HasFatalFailure())
        return;
    std::map<std::pair<std::string, Kind>, Outcome> sandboxed;
    int n = 0;
    for (auto const& road : roads()) {
        for (auto const kind : all_kinds) {
            SCOPED_TRACE(fmt::format("{} onto {}", road.name, kind_name(kind)));
            auto const outcome = run_pair(road, kind, n++);
            auto const& f = m_files[kind];
            EXPECT_EQ(read_bytes(f), m_jpeg) << outcome.message;
            EXPECT_EQ(outcome.event, "error");
            // By its name, or by the word the command gave for it (a pattern, a log prefix).
            auto const name = f.filename().string();
            auto const named = std::ranges::any_of(std::vector<std::string> { name, fs::path(pattern_of(f, "%d")).filename().string(),
                                                       name.substr(0, name.size() - std::string_view("-0.log").size()) },
                [&](auto const& word) { return outcome.message.find(word) != std::string::npos; });
            EXPECT_TRUE(named) << outcome.message;
            sandboxed[{ road.name, kind }] = outcome;
        }
    }

    // Namespaces refused: the check holds the same list the binds were made from, so every
    // pair is refused by name before anything starts, and the log says why once.
    auto const refusing = refusing_tool();
    platform::sandbox::testing::use_tool(refusing);
    for (auto const& road : roads()) {
        for (auto const kind : all_kinds) {
            SCOPED_TRACE(fmt::format("without namespaces: {} onto {}", road.name, kind_name(kind)));
            auto const& before = sandboxed[{ road.name, kind }];
            auto const outcome = run_pair(road, kind, n++);
            EXPECT_EQ(read_bytes(m_files[kind]), m_jpeg) << outcome.message;
            EXPECT_TRUE(refused_before_start(outcome.message)) << outcome.message;
            if (refused_before_start(before.message)) {
                EXPECT_EQ(outcome.message, before.message);
            }
            write_bytes(m_files[kind], m_jpeg);
        }
    }
    // What nothing holds runs without the namespaces, and the log says why once, not per start.
    for (int k = 0; k < 2; ++k) {
        auto const id = fmt::format("plain{}", k);
        auto const out = m_work / "out" / fmt::format("plain{}.mp4", k);
        run({ .task_id = id, .task_type = "ffmpeg", .command = ffmpeg, .args = { "-nostdin", "-y", "-i", m_src.string(), "-c", "copy", out.string() },
            .output_path = out.string() });
        EXPECT_EQ(final_event(id)["event_type"], "complete") << final_event(id).dump();
        EXPECT_TRUE(fs::exists(out));
    }
    stop_holders();
    auto const lines = log.lines();
    auto const said = std::count_if(lines.begin(), lines.end(), [](auto const& line) { return line.find("[FFMPEG:SANDBOX]") != std::string::npos; });
    EXPECT_EQ(said, 1) << ::testing::PrintToString(lines);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](auto const& line) { return line.find(refusing.string()) != std::string::npos; }));
}

// A muxer names files of its own beside its output, or takes the names its options give from
// the output's folder, not the task's: each is refused when it is an input, with the
// namespaces and without them.
TEST_F(Sandbox, WhatAMuxerWritesBesideItsOutputIsHeldAgainstTheInputs)
{
    also_as_ordinary_user();
    if (auto why = platform::sandbox::unavailable())
        GTEST_SKIP() << "no sandbox can be made here: " << *why;
    auto const d = m_work / "beside";
    struct Row {
        int line;
        fs::path victim;
        std::vector<std::string> outputs; // after "-i <victim> -c copy"
    };
    std::vector<Row> const rows {
        { __LINE__, d / "init.mp4", { "-f", "hls", "-hls_segment_type", "fmp4", (d / "list.m3u8").string() } },
        { __LINE__, d / "list.ts", { "-f", "hls", "-hls_flags", "+single_file", (d / "list.m3u8").string() } },
        { __LINE__, d / "in.mp4",
            { "-f", "hls", "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "in.mp4", "-hls_segment_filename", (d / "seg" / "s%d.m4s").string(),
                (d / "list.m3u8").string() } },
        { __LINE__, d / "in.mp4", { "-f", "dash", "-init_seg_name", "in.mp4", (d / "o.mpd").string() } },
        { __LINE__, d / "c1.mp4", { "-f", "dash", "-media_seg_name", "c$Number$.mp4", (d / "o.mpd").string() } },
        { __LINE__, d / "master.mp4", { "-f", "hls", "-master_pl_name", "master.mp4", (d / "v.m3u8").string() } },
        { __LINE__, d / "o-stream0.mp4", { "-f", "dash", "-single_file", "1", (d / "o.mpd").string() } },
        { __LINE__, d / "p_0.m3u8", { "-map", "0:v", "-var_stream_map", "v:0", "-f", "hls", (d / "p_%v.m3u8").string() } },
        // A tee's slave makes the same names by its own format and options.
        { __LINE__, d / "list0.ts", { "-map", "0", "-f", "tee", "[f=hls]" + (d / "list.m3u8").string() } },
        { __LINE__, d / "init.mp4", { "-map", "0", "-f", "tee", "[f=hls:hls_segment_type=fmp4]" + (d / "list.m3u8").string() } },
    };
    auto const source = read_bytes(m_src);
    int n = 0;
    with_and_without_namespaces([&](bool namespaces) {
        for (auto const& row : rows) {
            SCOPED_TRACE(fmt::format("line {}", row.line));
            fs::remove_all(d);
            fs::create_directories(row.victim.parent_path());
            write_bytes(row.victim, source);
            std::vector<std::string> args { "-nostdin", "-y", "-i", row.victim.string(), "-c", "copy" };
            args.insert(args.end(), row.outputs.begin(), row.outputs.end());
            // The task runs in another folder than the output's, as the page's record may say.
            expect_held({ .task_id = fmt::format("beside{}", n++), .task_type = "ffmpeg", .command = ffmpeg, .args = args,
                            .output_path = (m_work / "out" / "out.bin").string() },
                row.victim, source, !namespaces);
        }
    });
}

// "-dump_attachment" with no name writes each attachment under the name the input's own tag
// gives, which no reading of the words sees: another input of the task's, here. The
// namespaces hold it; without them the command is refused before it starts.
TEST_F(Sandbox, AnAttachmentNamedByTheInputWritesNoHeldFile)
{
    also_as_ordinary_user();
    if (auto why = platform::sandbox::unavailable())
        GTEST_SKIP() << "no sandbox can be made here: " << *why;
    auto const other = m_work / "other.mp4";
    auto const font = m_work / "font.ttf";
    write_bytes(font, "not a film");
    auto const hostile = m_work / "hostile.mkv";
    auto made = platform::run_to_completion({ .program = ffmpeg,
        .args = { "-nostdin", "-loglevel", "error", "-y", "-i", m_src.string(), "-attach", font.string(), "-metadata:s:t",
            "mimetype=application/x-truetype-font", "-metadata:s:t", "filename=../other.mp4", "-c", "copy", hostile.string() } });
    ASSERT_TRUE(made && made->status.success());
    auto const film = read_bytes(m_src);
    int n = 0;
    with_and_without_namespaces([&](bool namespaces) {
        write_bytes(other, film);
        expect_held({ .task_id = fmt::format("attachment{}", n++), .task_type = "ffmpeg", .command = ffmpeg,
                        .args = { "-nostdin", "-y", "-dump_attachment:t", "", "-i", hostile.string(), "-i", other.string(), "-map", "1", "-c", "copy",
                            "-f", "null", "-" },
                        .output_path = (m_work / "out" / "out.bin").string() },
            other, film, !namespaces);
    });
}

// A concat list may name a list that names a list, to any depth FFmpeg follows: a member
// of the deepest is still read, and held against the output.
TEST_F(Sandbox, AMemberOfANestedConcatListIsHeld)
{
    also_as_ordinary_user();
    if (auto why = platform::sandbox::unavailable())
        GTEST_SKIP() << "no sandbox can be made here: " << *why;
    auto const nest = m_work / "nest";
    fs::create_directories(nest);
    auto const member = nest / "member.mp4";
    for (int level = 1; level <= 4; ++level)
        write_bytes(nest / fmt::format("l{}.txt", level),
            fmt::format("ffconcat version 1.0\nfile '{}'\n", level == 4 ? member.filename().string() : fmt::format("l{}.txt", level + 1)));
    auto const film = read_bytes(m_src);
    int n = 0;
    with_and_without_namespaces([&](bool) {
        write_bytes(member, film);
        expect_held({ .task_id = fmt::format("nested{}", n++), .task_type = "ffmpeg", .command = ffmpeg,
                        .args = { "-nostdin", "-y", "-f", "concat", "-i", (nest / "l1.txt").string(), "-c", "copy", "-f", "mp4", member.string() },
                        .output_path = member.string() },
            member, film, true);
    });
}

// A playlist names files in its tags too: an fMP4 playlist's init section (EXT-X-MAP) is read
// as its segments are, and held against what the task writes.
TEST_F(Sandbox, APlaylistsInitSectionIsHeld)
{
    also_as_ordinary_user();
    if (auto why = platform::sandbox::unavailable())
        GTEST_SKIP() << "no sandbox can be made here: " << *why;
    auto const h = m_work / "fmp4";
    fs::create_directories(h);
    auto made = platform::run_to_completion({ .program = ffmpeg,
        .args = { "-nostdin", "-loglevel", "error", "-y", "-i", m_src.string(), "-c", "copy", "-f", "hls", "-hls_segment_type", "fmp4",
            "-hls_segment_filename", (h / "in%d.m4s").string(), (h / "in.m3u8").string() } });
    ASSERT_TRUE(made && made->status.success());
    ASSERT_NE(read_bytes(h / "in.m3u8").find("#EXT-X-MAP:URI=\"init.mp4\""), std::string::npos);
    auto const init = read_bytes(h / "init.mp4");
    int n = 0;
    with_and_without_namespaces([&](bool) {
        expect_held({ .task_id = fmt::format("init{}", n++), .task_type = "ffmpeg", .command = ffmpeg,
                        .args = { "-nostdin", "-y", "-i", (h / "in.m3u8").string(), "-map", "0:v", "-c", "copy", "-f", "hls", "-hls_segment_type",
                            "fmp4", "-hls_segment_filename", (h / "out%d.m4s").string(), (h / "out.m3u8").string() },
                        .output_path = (h / "out.m3u8").string() },
            h / "init.mp4", init, true);
    });
}

// A running task writes more than its words: the segments an option names, the ones its
// muxer names by default, a two-pass log. A second task that would write one of them is
// refused by name, with the namespaces and without them; devices are shared by every task.
TEST_F(Sandbox, WhatARunningTaskWritesThroughOptionsAndDefaultsIsRefusedToTheNextAndDevicesAreShared)
{
    also_as_ordinary_user();
    if (auto why = platform::sandbox::unavailable())
        GTEST_SKIP() << "no sandbox can be made here: " << *why;
    // NUT, whose header says the picture's size: a pipe gives the probe nothing more.
    auto const stream = m_work / "src.nut";
    auto made = platform::run_to_completion({ .program = ffmpeg, .args = { "-nostdin", "-loglevel", "error", "-i", m_src.string(), "-c", "copy", "-y", stream.string() } });
    ASSERT_TRUE(made && made->status.success());

    struct Holder {
        std::string name;
        std::vector<std::string> outputs; // after "-f nut -i <fifo>"
        fs::path output_path;
    };
    auto const work = m_work / "held";
    fs::create_directories(work);
    std::vector<Holder> const holders {
        { "named segments", { "-c", "copy", "-f", "hls", "-hls_segment_filename", (work / "part%d.ts").string(), (work / "named.m3u8").string() },
            work / "named.m3u8" },
        { "default segments", { "-c", "copy", "-f", "hls", (work / "live.m3u8").string() }, work / "live.m3u8" },
        { "default two-pass log", { "-c:v", "mpeg4", "-pass", "1", "-an", "-f", "null", "-" }, work / "pass.out" },
        { "the null device", { "-c", "copy", "-f", "mpegts", "/dev/null" }, work / "null.out" },
    };
    struct Second {
        int line;
        std::vector<std::string> args;
        std::string message; // empty: it runs
    };
    auto const frame = [&](fs::path const& file) {
        return std::vector<std::string> { "-nostdin", "-y", "-i", m_src.string(), "-frames:v", "1", "-f", "mjpeg", file.string() };
    };
    auto const written = [](fs::path const& file) { return "the output " + file.string() + " is being written by another running task"; };
    std::vector<Second> const seconds {
        { __LINE__, frame(work / "part3.ts"), written(work / "part3.ts") },
        { __LINE__, frame(work / "live12.ts"), written(work / "live12.ts") },
        { __LINE__, frame(work / "ffmpeg2pass-0.log"), written(work / "ffmpeg2pass-0.log") },
        { __LINE__, { "-nostdin", "-f", "rawvideo", "-pix_fmt", "gray", "-s", "8x8", "-i", "/dev/zero", "-frames:v", "3", "-f", "rawvideo", "-y", "/dev/null" }, "" },
        { __LINE__, frame(work / "free.jpg"), "" },
    };

    int n = 0;
    with_and_without_namespaces([&](bool) {
        // Each holder reads a FIFO that stays open until the second tasks have started.
        std::vector<int> feeds;
        std::vector<std::string> ids;
        for (auto const& holder : holders) {
            auto const fifo = work / fmt::format("feed{}", n);
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            int const feed = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(feed, 0);
            auto const bytes = read_bytes(stream);
            ASSERT_LT(bytes.size(), 60000u);
            ASSERT_EQ(::write(feed, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            feeds.push_back(feed);
            std::vector<std::string> args { "-nostdin", "-y", "-f", "nut", "-i", fifo.string() };
            args.insert(args.end(), holder.outputs.begin(), holder.outputs.end());
            auto const id = fmt::format("holder{}", n++);
            ids.push_back(id);
            m_holders.push_back(std::async(std::launch::async, [this, id, args, path = holder.output_path] {
                run({ .task_id = id, .task_type = "ffmpeg", .command = ffmpeg, .args = args, .output_path = path.string() });
            }));
        }
        // The child has started once it speaks.
        auto const deadline = std::chrono::steady_clock::now() + tests::patience;
        auto const speaking = [&](std::string const& id) {
            auto const events = m_recorder->of_task(id);
            return std::ranges::any_of(events, [](Emitted const& e) { return e.event == "media_task_log" && e.json()["stream"] == "stderr"; });
        };
        for (auto const& id : ids)
            while (!speaking(id) && final_event(id)["event_type"] != "error" && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (auto const& id : ids)
            ASSERT_TRUE(speaking(id)) << final_event(id).dump();

        for (auto const& second : seconds) {
            SCOPED_TRACE(second.line);
            auto const id = fmt::format("second{}", n++);
            run({ .task_id = id, .task_type = "ffmpeg", .command = ffmpeg, .args = second.args, .output_path = second.args.back() });
            auto const final = final_event(id);
            if (second.message.empty())
                EXPECT_EQ(final["event_type"], "complete") << final.dump();
            else
                EXPECT_EQ(final["error_message"], second.message);
        }
        for (int feed : feeds)
            ::close(feed);
        for (auto& holder : m_holders)
            holder.wait();
        m_holders.clear();
        for (std::size_t k = 0; k < ids.size(); ++k)
            EXPECT_EQ(final_event(ids[k])["event_type"], "complete") << holders[k].name << ": " << final_event(ids[k]).dump();
        for (auto const& entry : fs::directory_iterator(work))
            if (entry.path().filename().string().starts_with("feed"))
                fs::remove(entry.path());
    });
}

// Roads to a file that go around the binds themselves: another process's view of the
// mounts, and names the reading of the words must take whole (spaces, escapes, a script).
TEST_F(Sandbox, NoRoadAroundTheBindsReachesAProtectedFile)
{
    also_as_ordinary_user();
    if (auto why = platform::sandbox::unavailable())
        GTEST_SKIP() << "no sandbox can be made here: " << *why;
    using V = std::vector<std::string>;
    auto const frame_over = [](fs::path const& f) { return V { "-frames:v", "1", "-f", "mjpeg", f.string() }; };
    struct Row {
        std::string name;
        fs::path f;
        std::function<V(fs::path const&)> args;
        // Else the path is not there at all in the sandbox, and a tee goes on without it.
        bool fails { true };
    };
    auto const script = m_work / "graph.txt";
    Row const rows[] = {
        // Our own process's root is the mounts as they are outside the sandbox.
        { "another process's root", m_files[Kind::database],
            [&](fs::path const& f) {
                return V { "-i", m_src.string(), "-map", "0", "-c", "copy", "-t", "0.3", "-f", "tee",
                    fmt::format("[f=mp4]/proc/{}/root{}|[f=null]-", ::getpid(), f.string()) };
            },
            false },
        { "another process's folder", m_files[Kind::database],
            [&](fs::path const& f) {
                return V { "-i", m_src.string(), "-map", "0", "-c", "copy", "-t", "0.3", "-f", "tee",
                    fmt::format("[f=mp4]/proc/{}/cwd/{}|[f=null]-", ::getpid(), fs::relative(f, fs::current_path()).string()) };
            },
            false },
        // A refused write it does not say still fails the run.
        { "a run told to be quiet", m_files[Kind::database],
            [&](fs::path const& f) {
                return V { "-loglevel", "repeat+quiet", "-i", m_src.string(), "-map", "0", "-c", "copy", "-t", "0.3", "-f", "tee",
                    "[f=mp4]" + f.string() + "|[f=null]-" };
            } },
        { "a space inside concat:", m_work / "vic tim1-0.log",
            [&](fs::path const& f) {
                auto args = V { "-i", "concat:" + f.string() };
                for (auto& word : frame_over(f))
                    args.push_back(word);
                return args;
            } },
        { "a comma inside subfile", m_work / "vic,tim1-0.log",
            [&](fs::path const& f) {
                auto args = V { "-i", "subfile,,start,0,end,0,,:" + f.string() };
                for (auto& word : frame_over(f))
                    args.push_back(word);
                return args;
            } },
        { "an escaped comma in a movie source", m_work / "a,b1-0.log",
            [&](fs::path const& f) {
                auto name = f.string();
                name.insert(name.find(','), "\\");
                auto args = V { "-filter_complex", "movie=" + name + "[v]", "-map", "[v]" };
                for (auto& word : frame_over(f))
                    args.push_back(word);
                return args;
            } },
        { "a movie source in a filter script", m_work / "scripted1-0.log",
            [&](fs::path const& f) {
                write_bytes(script, "movie=" + f.string() + "[v]");
                auto args = V { "-filter_complex_script", script.string(), "-map", "[v]" };
                for (auto& word : frame_over(f))
                    args.push_back(word);
                return args;
            } },
    };
    int n = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        if (!fs::exists(row.f))
            write_bytes(row.f, m_jpeg);
        auto const id = fmt::format("around{}", n++);
        std::vector<std::string> args { "-nostdin", "-hide_banner", "-y" };
        for (auto& word : row.args(row.f))
            args.push_back(word);
        run({ .task_id = id, .task_type = "ffmpeg", .command = ffmpeg, .args = args,
            .output_path = (m_work / "out" / "out.bin").string() });
        EXPECT_TRUE(read_bytes(row.f) == m_jpeg) << "changed";
        auto final = final_event(id);
        if (row.fails) {
            EXPECT_EQ(final["event_type"], "error") << final.dump();
        }
        write_bytes(row.f, m_jpeg);
    }
}

TEST_F(Sandbox, ATaskEndsWithItsChildAndNothingItStartedOutlivesIt)
{
    if (auto why = platform::sandbox::unavailable())
        GTEST_SKIP() << "no sandbox can be made here: " << *why;
    auto const marker = fmt::format("grandchild-{}", ::getpid());
    auto const written = m_work / "grand.log";
    // A grandchild in a session of its own that keeps writing, to its file and to the pipes.
    auto const script = "setsid sh -c 'while :; do echo x; echo x >> \"$1\"; sleep 0.05; done' " + marker + " '" + written.string()
        + "' & while [ ! -s '" + written.string() + "' ]; do sleep 0.02; done; exit 0";
    auto ran = std::async(std::launch::async,
        [&] { run({ .task_id = "grand", .task_type = "ffmpeg", .command = "/bin/sh", .args = { "-c", script }, .output_path = (m_work / "g.out").string() }); });
    ASSERT_EQ(ran.wait_for(tests::patience), std::future_status::ready);
    auto const left = tests::processes_marked(marker);
    for (auto pid : left)
        ::kill(pid, SIGKILL);
    EXPECT_THAT(left, ::testing::IsEmpty());
    EXPECT_EQ(final_event("grand")["event_type"], "complete");
    EXPECT_FALSE(read_bytes(written).empty());
}

// What the binds must not do to other tasks and what they must not refuse: a device a task
// reads or writes stays a device for every task started meanwhile; the instance's socket is
// out of sight (a read-only bind would not stop a connect or a rename onto it); and a folder
// of many files beside the output runs, the kernel holding what it binds cheaply.
TEST_F(Sandbox, DevicesStayUsableTheInstanceIsOutOfSightAndManyFilesBesideTheOutputRun)
{
    also_as_ordinary_user();
    if (auto why = platform::sandbox::unavailable())
        GTEST_SKIP() << "no sandbox can be made here: " << *why;
    auto const instance = m_data / "run" / "ombrix";
    fs::create_directories(instance);
    fs::permissions(instance, fs::perms::owner_all);
    auto const socket_path = instance / "ombrix-instance.sock";
    auto listener = platform::listen_local(socket_path, 4);
    ASSERT_TRUE(listener.has_value()) << listener.error().message;
    services::set_own_files({ .files = { m_files[Kind::database] }, .folders = { m_data / "ombrix" }, .hidden = { instance } });
    auto const accepted = [&] {
        int count = 0;
        ::fcntl(listener->get(), F_SETFL, O_NONBLOCK);
        for (int fd; (fd = ::accept(listener->get(), nullptr, nullptr)) >= 0; ++count)
            ::close(fd);
        return count;
    };
    auto const run_one = [&](std::string const& id, std::string command, std::vector<std::string> args, fs::path const& output) {
        run({ .task_id = id, .task_type = "ffmpeg", .command = std::move(command), .args = std::move(args), .output_path = output.string() });
        return final_event(id);
    };

    // A task reading /dev/zero and writing /dev/null runs while others start and use both.
    // It says it has started in the output folder the page chose, where it runs.
    auto const gate = m_work / "device-gate";
    auto const started = m_work / "out" / "device-started";
    fs::create_directories(started.parent_path());
    auto holder = std::async(std::launch::async, [&] {
        return run_one("device-holder", "/bin/sh",
            { "-c", "touch device-started; while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done", "-i", "/dev/zero",
                "/dev/null" },
            fs::path((m_work / "out").string() + "/"));
    });
    for (auto const deadline = std::chrono::steady_clock::now() + tests::patience;
         !fs::exists(started) && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(started));
    fs::remove(started);
    auto const beside = run_one("device-beside", ffmpeg,
        { "-nostdin", "-y", "-f", "s16le", "-ar", "8000", "-ac", "1", "-t", "0.1", "-i", "/dev/zero", "-f", "wav", "/dev/null" }, "/dev/null");
    EXPECT_EQ(beside["event_type"], "complete") << beside.dump();
    auto const shell = run_one("device-shell", "/bin/sh", { "-c", "echo x > /dev/null && head -c 4 /dev/zero > /dev/null" }, m_work / "out" / "x");
    EXPECT_EQ(shell["event_type"], "complete") << shell.dump();
    write_bytes(gate, "");
    EXPECT_EQ(holder.get()["event_type"], "complete");
    // The machine's shared memory is written where the command writes there, and read only
    // elsewhere.
    auto const in_memory = fs::path("/dev/shm") / ("ombrix-task-test-" + m_work.parent_path().filename().string() + ".wav");
    auto const memory_link = fs::path(in_memory.string() + "-link");
    auto const device = "/dev" / in_memory.filename();
    struct Gone {
        std::vector<fs::path> paths;
        ~Gone()
        {
            std::error_code ignored;
            for (auto const& path : paths)
                fs::remove(path, ignored);
        }
    } const gone { { in_memory, memory_link, device } };
    auto const to_memory = run_one("to-memory", ffmpeg,
        { "-nostdin", "-y", "-f", "lavfi", "-i", "sine=duration=0.1", in_memory.string() }, in_memory);
    EXPECT_EQ(to_memory["event_type"], "complete") << to_memory.dump();
    EXPECT_GT(fs::file_size(in_memory), 44u);
    auto const read_memory = run_one("read-memory", ffmpeg, { "-nostdin", "-y", "-i", in_memory.string(), (m_work / "out" / "m.wav").string() },
        m_work / "out" / "m.wav");
    EXPECT_EQ(read_memory["event_type"], "complete") << read_memory.dump();
    auto const beside_memory = run_one("beside-memory", "/bin/sh", { "-c", "echo x > '" + in_memory.string() + "'" }, m_work / "out" / "m");
    EXPECT_EQ(beside_memory["event_type"], "error") << beside_memory.dump();
    EXPECT_GT(fs::file_size(in_memory), 44u);
    // A link there leads where it leads; the rest of /dev takes no new file, even from root.
    fs::create_directories(m_work / "linked");
    fs::create_symlink(m_work / "linked", memory_link);
    auto const through_link = run_one("memory-link", ffmpeg,
        { "-nostdin", "-y", "-f", "lavfi", "-i", "sine=duration=0.1", (memory_link / "x.wav").string() }, memory_link / "x.wav");
    EXPECT_EQ(through_link["event_type"], "complete") << through_link.dump();
    EXPECT_TRUE(fs::exists(m_work / "linked" / "x.wav"));
    auto const in_devices = run_one("in-devices", "/bin/sh", { "-c", "echo x > '" + device.string() + "' 2>/dev/null; exit 0" }, m_work / "out" / "d");
    EXPECT_EQ(in_devices["event_type"], "complete") << in_devices.dump();
    EXPECT_FALSE(fs::exists(device));

    // The socket: a connect through FFmpeg's unix: output, a look and a rename from a shell.
    auto const by_unix = run_one("unix-out", ffmpeg,
        { "-nostdin", "-y", "-f", "lavfi", "-i", "sine=duration=0.1", "-f", "s16le", "unix:" + socket_path.string() }, m_work / "out" / "u");
    EXPECT_EQ(by_unix["event_type"], "error") << by_unix.dump();
    auto const script = fmt::format("[ -e '{0}' ] && exit 3; {{ echo x > '{1}/new' && mv '{1}/new' '{0}'; }} 2>/dev/null && exit 4; exit 0",
        socket_path.string(), instance.string());
    auto const by_shell = run_one("unix-shell", "/bin/sh", { "-c", script }, m_work / "out" / "s");
    EXPECT_EQ(by_shell["event_type"], "complete") << by_shell.dump();
    // Renamed onto it by FFmpeg: refused by name before the start, with or without namespaces.
    auto const rename_args = std::vector<std::string> { "-nostdin", "-y", "-i", m_src.string(), "-c", "copy", "-f", "hls", "-hls_flags",
        "temp_file", socket_path.string() };
    auto const renamed = run_one("unix-rename", ffmpeg, rename_args, socket_path);
    EXPECT_THAT(renamed["error_message"].get<std::string>(), ::testing::HasSubstr("inside the program's own folder " + instance.string()));
    EXPECT_EQ(accepted(), 0);
    struct stat info {};
    ASSERT_EQ(::lstat(socket_path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_TRUE(platform::connect_local(socket_path).has_value());
    EXPECT_EQ(accepted(), 1);

    // 1,500 frames beside their output, and a 40-segment playlist re-segmented into its own
    // folder through an option: both finish, with every frame and segment.
    auto const frames = m_work / "frames";
    auto const hls = m_work / "hls";
    fs::create_directories(frames);
    fs::create_directories(hls);
    auto made = platform::run_to_completion({ .program = ffmpeg,
        .args = { "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=60:size=16x16:rate=25", "-frames:v", "1500",
            (frames / "img%04d.png").string() } });
    ASSERT_TRUE(made && made->status.success());
    made = platform::run_to_completion({ .program = ffmpeg,
        .args = { "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=4:size=32x32:rate=10", "-c:v", "mpeg4", "-g", "1",
            "-f", "hls", "-hls_time", "0.1", "-hls_list_size", "0", "-hls_segment_filename", (hls / "in%03d.ts").string(),
            (hls / "in.m3u8").string() } });
    ASSERT_TRUE(made && made->status.success());
    auto const count = [](fs::path const& folder, std::string_view prefix) {
        return std::ranges::count_if(fs::directory_iterator(folder), [&](auto const& entry) { return entry.path().filename().string().starts_with(prefix); });
    };
    ASSERT_EQ(count(frames, "img"), 1500);
    ASSERT_EQ(count(hls, "in0"), 40);
    auto const frame_count = [](fs::path const& file) {
        auto probed = platform::run_to_completion({ .program = "/usr/bin/ffprobe",
            .args = { "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                file.string() } });
        return probed && probed->status.success() ? probed->out : "";
    };
    auto const sequence = run_one("frames", ffmpeg, { "-nostdin", "-y", "-framerate", "25", "-i", "img%04d.png", "-c:v", "mpeg4", (frames / "out.mp4").string() },
        frames / "out.mp4");
    EXPECT_EQ(sequence["event_type"], "complete") << sequence.dump();
    EXPECT_EQ(frame_count(frames / "out.mp4"), "1500\n");
    auto const resegmented = run_one("resegment", ffmpeg,
        { "-nostdin", "-y", "-i", (hls / "in.m3u8").string(), "-c", "copy", "-f", "hls", "-hls_time", "0.1", "-hls_list_size", "0",
            "-hls_segment_filename", (hls / "re%03d.ts").string(), (m_work / "out" / "re.m3u8").string() },
        m_work / "out" / "re.m3u8");
    EXPECT_EQ(resegmented["event_type"], "complete") << resegmented.dump();
    EXPECT_EQ(count(hls, "re0"), 40);
    EXPECT_EQ(count(hls, "in0"), 40);

    // Without namespaces the rename is refused by the same name, and the socket is kept.
    auto const refusing = refusing_tool();
    platform::sandbox::testing::use_tool(refusing);
    auto const without = run_one("unix-rename-plain", ffmpeg, rename_args, socket_path);
    EXPECT_EQ(without["error_message"], renamed["error_message"]);
    ASSERT_EQ(::lstat(socket_path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
}

// The allow-list: what a task's words do not name as written stays as it was, whichever road
// reaches it (a link in the output folder to a file outside, an attachment's own name, a
// folder the command does not name, an old file beside the output), and the verdict comes
// from the files and the exit status, never from what FFmpeg prints. Each row runs with the
// namespaces and without them; the same conversion with a plain output still finishes.
TEST_F(Sandbox, WhatTheWordsDoNotWriteStaysAsItWasAndTheVerdictComesFromTheFiles)
{
    also_as_ordinary_user();
    if (auto why = platform::sandbox::unavailable())
        GTEST_SKIP() << "no sandbox can be made here: " << *why;
    auto const out = m_work / "out";
    auto const database = m_files[Kind::database];
    auto const autostart = m_work / ".config" / "autostart";
    auto const elsewhere = m_work / "elsewhere";
    fs::create_directories(autostart);
    fs::create_directories(elsewhere);
    auto const wav = m_work / "in.wav";
    auto made = platform::run_to_completion({ .program = ffmpeg,
        .args = { "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=duration=0.3", "-metadata", "title='in.wav' Permission denied",
            wav.string() } });
    ASSERT_TRUE(made && made->status.success());
    auto const font = m_work / "font.ttf";
    write_bytes(font, "not a font");
    // An input whose attachment names where it is dumped.
    auto const attaching = [&](std::string const& name) {
        auto const file = m_work / fmt::format("attach{}.mkv", std::hash<std::string> {}(name));
        auto made = platform::run_to_completion({ .program = ffmpeg,
            .args = { "-nostdin", "-loglevel", "error", "-y", "-i", wav.string(), "-attach", font.string(), "-metadata:s:t",
                "mimetype=application/x-truetype-font", "-metadata:s:t", "filename=" + name, "-c", "copy", file.string() } });
        EXPECT_TRUE(made && made->status.success());
        return file.string();
    };
    auto const dump = [&](std::string const& name) {
        return std::vector<std::string> { "-nostdin", "-y", "-dump_attachment:t", "", "-i", attaching(name), "-c:a", "pcm_s16le", "out.wav" };
    };
    auto const sh = [](std::string script) {
        // As FFmpeg does: a write that fails fails the run. Its words name out.wav alone.
        return std::vector<std::string> { "-c", "set -e; " + std::move(script), "-i", "in.wav", "out.wav" };
    };
    auto const old = out / "old.txt";
    auto const link = out / "link.db";
    struct Row {
        int line;
        std::string command;
        std::vector<std::string> args; // run in out/
        fs::path kept;                 // as it was after the run, or not there when it was not
        std::string message;           // a part of the error message; empty: it finishes
        bool namespaces_only = false;  // a shell can write what it likes where nothing binds
        std::string message_without {}; // where the check refuses it before the start
        // Without the binds a shell changes what it likes: the comparison names what it changed.
        bool kept_without = true;
    };
    auto const unnamed = std::string("are the input's own");
    std::vector<Row> const rows {
        { __LINE__, ffmpeg, dump("link.db"), database, "link.db", false, unnamed },
        { __LINE__, ffmpeg, dump("../.config/autostart/x.desktop"), autostart / "x.desktop", "../.config/autostart/x.desktop", false, unnamed },
        { __LINE__, ffmpeg, dump("old.txt"), old, "old.txt", false, unnamed },
        { __LINE__, "/bin/sh", sh("echo x > '" + (elsewhere / "x").string() + "'; cp in.wav out.wav"), elsewhere / "x", "x: Read-only file system", true },
        { __LINE__, "/bin/sh", sh("echo x > link.db; cp in.wav out.wav"), database, "link.db: Read-only file system", true },
        { __LINE__, "/bin/sh", sh("echo x >> old.txt; cp in.wav out.wav"), old, "old.txt", false, {}, false },
        { __LINE__, "/bin/sh", sh("rm old.txt; cp in.wav out.wav"), old, "old.txt", false, {}, false },
        { __LINE__, "/bin/sh", sh("mv old.txt moved.txt; cp in.wav out.wav"), old, "old.txt", false, {}, false },
        // A rename onto a kept file fails unseen when its writer goes on: its temporary name says so.
        { __LINE__, "/bin/sh", sh("echo x > old.txt.tmp; mv old.txt.tmp old.txt || true; cp in.wav out.wav"), old, "old.txt was not written", false,
            "old.txt was there before the task and was changed", false },
        // Exit 0 and the declared output not made, or left as it was, or its temporary name left.
        { __LINE__, "/bin/sh", sh("true"), old, "the output out.wav was not made" },
        { __LINE__, "/bin/sh", sh("cp in.wav out.wav; cp in.wav out.wav.tmp"), old, "the output out.wav was not written" },
        // FFmpeg prints the input's title, which names a file and a refusal: it finishes.
        { __LINE__, ffmpeg, { "-nostdin", "-y", "-i", "in.wav", "-c:a", "pcm_s16le", "out.wav" }, old, "" },
        { __LINE__, "/bin/sh", sh("cp in.wav out.wav; echo \"'in.wav' Read-only file system\" >&2; echo \"in.wav: Permission denied\" >&2"), old, "" },
    };
    int n = 0;
    with_and_without_namespaces([&](bool namespaces) {
        for (auto const& row : rows) {
            if (row.namespaces_only && !namespaces)
                continue;
            SCOPED_TRACE(fmt::format("line {}", row.line));
            fs::remove_all(out);
            fs::create_directories(out);
            fs::copy_file(wav, out / "in.wav");
            write_bytes(old, "old");
            fs::create_symlink(database, link);
            write_bytes(database, m_jpeg);
            auto const before = fs::exists(row.kept) ? std::optional(read_bytes(row.kept)) : std::nullopt;
            auto const id = fmt::format("allow{}", n++);
            run({ .task_id = id, .task_type = "ffmpeg", .command = row.command, .args = row.args, .output_path = (out / "out.wav").string() });
            auto const final = final_event(id);
            if (before && (namespaces || row.kept_without)) {
                EXPECT_TRUE(fs::exists(row.kept) && read_bytes(row.kept) == *before) << final.dump();
            } else if (before) {
                EXPECT_THAT(final.value("error_message", ""), ::testing::HasSubstr(row.kept.string() + " was there before the task and "));
            } else {
                EXPECT_FALSE(fs::exists(row.kept)) << final.dump();
            }
            EXPECT_EQ(read_bytes(database), m_jpeg);
            if (row.message.empty()) {
                EXPECT_EQ(final["event_type"], "complete") << final.dump();
                EXPECT_TRUE(fs::exists(out / "out.wav"));
            } else {
                EXPECT_EQ(final["event_type"], "error") << final.dump();
                auto const& message = namespaces || row.message_without.empty() ? row.message : row.message_without;
                EXPECT_THAT(final.value("error_message", ""), ::testing::HasSubstr(message)) << final.dump();
            }
        }
    });
}

// A task may be given "/" to write in (an option's file in a missing top folder, an output
// folder that is "/"): the sandbox's own /proc and /dev must still be what it sees, or the
// host's /proc leads, through any process of ours, to the files as they are outside.
TEST_F(Sandbox, AWritableRootStillSeesTheSandboxsOwnProc)
{
    also_as_ordinary_user();
    if (auto why = platform::sandbox::unavailable())
        GTEST_SKIP() << "no sandbox can be made here: " << *why;
    auto const out = m_work / "out";
    auto const database = m_files[Kind::database];
    auto const through = fmt::format("/proc/{}/root{}", ::getpid(), database.string());
    // Its words name a file in a folder that is not there: the nearest folder above is "/".
    std::vector<std::string> const args { "-c",
        "echo x > '" + through + "'; [ -e /proc/" + std::to_string(::getpid()) + " ] && echo seen > seen.txt; cp in.wav out.wav", "-progress",
        "/ombrix-no-such-folder/p.txt", "-i", "in.wav", "out.wav" };
    write_bytes(out / "in.wav", "RIFF");
    run({ .task_id = "root-writable", .task_type = "ffmpeg", .command = "/bin/sh", .args = args, .output_path = (out / "out.wav").string() });
    auto const final = final_event("root-writable");
    EXPECT_EQ(read_bytes(database), m_jpeg) << final.dump();
    // No process of ours is in its sight, and the run went to its end. Its verdict is not
    // asked: with "/" written in, every socket other programs make and remove in /tmp on
    // the way to its output is compared.
    EXPECT_FALSE(fs::exists(out / "seen.txt")) << final.dump();
    EXPECT_EQ(read_bytes(out / "out.wav"), "RIFF") << final.dump();
}

// An old sub-folder that is compared, not bound (without namespaces, or past the budget): a
// change to a file inside it leaves the folder's own size and mtime as they were, so its
// entries are what must be compared.
TEST_F(Sandbox, AFileInsideAnOldSubFolderChangedUnaskedFailsTheTask)
{
    also_as_ordinary_user();
    if (auto why = platform::sandbox::unavailable())
        GTEST_SKIP() << "no sandbox can be made here: " << *why;
    auto const out = m_work / "out";
    // More sub-folders than a start binds: some of them are compared.
    constexpr int folders = static_cast<int>(platform::sandbox::kept_budget) + 200;
    std::vector<std::string> const args { "-c", "for d in d*; do echo x >> $d/f 2>/dev/null; done; cp in.wav out.wav", "-i", "in.wav", "out.wav" };
    int n = 0;
    with_and_without_namespaces([&](bool) {
        fs::remove_all(out);
        fs::create_directories(out);
        write_bytes(out / "in.wav", "RIFF");
        for (int i = 0; i < folders; ++i) {
            fs::create_directory(out / fmt::format("d{}", i));
            write_bytes(out / fmt::format("d{}", i) / "f", "old");
        }
        auto const id = fmt::format("subfolder{}", n++);
        run({ .task_id = id, .task_type = "ffmpeg", .command = "/bin/sh", .args = args, .output_path = (out / "out.wav").string() });
        auto const final = final_event(id);
        int changed = 0;
        for (int i = 0; i < folders; ++i)
            changed += read_bytes(out / fmt::format("d{}", i) / "f") != "old";
        if (changed > 0) {
            EXPECT_EQ(final["event_type"], "error") << changed << " changed: " << final.dump();
            EXPECT_THAT(final.value("error_message", ""), ::testing::HasSubstr("/f was there before the task and was changed"));
        }
    });
}

// Real work run twice in one folder, the second with -y over the first's files: every muxer's
// own names are written, not kept, so each run finishes.
TEST_F(Sandbox, ACommandRunAgainOverItsOwnFilesFinishes)
{
    also_as_ordinary_user();
    if (auto why = platform::sandbox::unavailable())
        GTEST_SKIP() << "no sandbox can be made here: " << *why;
    auto const out = m_work / "out";
    auto const src = m_src.string();
    using V = std::vector<std::string>;
    struct Row {
        int line;
        std::vector<V> steps; // each after "-nostdin -y"; the last one's output is "out"
        std::string output;
    };
    std::vector<Row> const rows {
        { __LINE__, { { "-i", src, "-c", "copy", "o.mp4" } }, "o.mp4" },
        { __LINE__, { { "-i", src, "-c", "copy", "-f", "hls", "-hls_time", "0.2", "list.m3u8" } }, "list.m3u8" },
        { __LINE__, { { "-i", src, "-c", "copy", "-f", "hls", "-hls_flags", "temp_file", "-hls_segment_type", "fmp4", "list.m3u8" } }, "list.m3u8" },
        { __LINE__, { { "-i", src, "-c", "copy", "-f", "dash", "o.mpd" } }, "o.mpd" },
        { __LINE__, { { "-i", src, "-c", "copy", "-f", "dash", "-hls_playlist", "1", "o.mpd" } }, "o.mpd" },
        { __LINE__, { { "-i", src, "-c", "copy", "-f", "segment", "-segment_time", "0.2", "-segment_list", "s.csv", "s%03d.mp4" } }, "s.csv" },
        { __LINE__, { { "-i", src, "-c:v", "png", "i%04d.png" } }, "i0001.png" },
        { __LINE__, { { "-i", src, "-map", "0", "-c", "copy", "-f", "tee", "[f=mp4]t.mp4|[f=matroska]t.mkv" } }, "t.mkv" },
        { __LINE__,
            { { "-i", src, "-c:v", "libx264", "-b:v", "100k", "-pass", "1", "-an", "-f", "null", "/dev/null" },
                { "-i", src, "-c:v", "libx264", "-b:v", "100k", "-pass", "2", "-c:a", "copy", "p.mp4" } },
            "p.mp4" },
        { __LINE__,
            { { "-i", src, "-c:v", "libx264", "-b:v", "100k", "-pass", "1", "-passlogfile", "pl", "-an", "-f", "null", "-" },
                { "-i", src, "-c:v", "libx264", "-b:v", "100k", "-pass", "2", "-passlogfile", "pl", "-c:a", "copy", "q.mp4" } },
            "q.mp4" },
    };
    int n = 0;
    with_and_without_namespaces([&](bool) {
        for (auto const& row : rows) {
            SCOPED_TRACE(fmt::format("line {}", row.line));
            fs::remove_all(out);
            fs::create_directories(out);
            for (int round = 0; round < 2; ++round)
                for (auto const& step : row.steps) {
                    V args { "-nostdin", "-y" };
                    args.insert(args.end(), step.begin(), step.end());
                    auto const id = fmt::format("again{}", n++);
                    // A step with no output file runs in the folder the page chose.
                    run({ .task_id = id, .task_type = "ffmpeg", .command = ffmpeg, .args = args, .output_path = (out / row.output).string() });
                    auto const final = final_event(id);
                    EXPECT_EQ(final["event_type"], "complete") << "round " << round << ": " << final.dump();
                    // Nothing a muxer renames into place is left under its temporary name.
                    for (auto const& entry : fs::directory_iterator(out))
                        EXPECT_FALSE(entry.path().extension() == ".tmp") << "round " << round << ": " << entry.path();
                }
        }
    });
}

// What the resolve step takes as read, relative to a folder.
std::vector<fs::path> files_read(std::vector<std::string> const& args, fs::path const& folder)
{
    std::vector<fs::path> read;
    for (auto const& file : task::resolve(task::parse(args), {}, folder.string()).files)
        if (file.access == task::Access::read && file.kind == task::FileKind::regular)
            read.push_back(file.path);
    return read;
}

TEST(FilesRead, EveryFileAnInputOrAFilterNamesIsFound)
{
    TempDir dir;
    auto const f = dir / "victim.mp4";
    write_bytes(f, "x");
    fs::create_directories(dir / "seq");
    for (auto name : { "img-001.jpeg", "img-002.jpeg", "other.png" })
        write_bytes(dir / "seq" / name, "x");
    write_bytes(dir / "list.txt", "ffconcat version 1.0\nfile 'victim.mp4'\nfile seq/other.png\n");
    write_bytes(dir / "play.m3u8", "#EXTM3U\n#EXTINF:1,\nseq/img-002.jpeg\n");
    write_bytes(dir / "play.txt", "#EXTM3U\n#EXTINF:1,\nseq/img-001.jpeg\n");
    // Names that hold FFmpeg's own separators.
    std::vector<std::string> const odd_names { "my clip.mp4", "a,b;c.mp4", "x=y:z.mp4", "it's [1].mp4" };
    for (auto const& name : odd_names)
        write_bytes(dir / name, "x");
    write_bytes(dir / "graph.txt", "movie=my clip.mp4[v]");
    using V = std::vector<std::string>;
    struct Row {
        int line;
        V args;
        std::vector<std::string> found; // relative to dir
    };
    Row const rows[] = {
        { __LINE__, { "-i", "victim.mp4", "out.mp4" }, { "victim.mp4" } },
        { __LINE__, { "-i", "file:victim.mp4" }, { "victim.mp4" } },
        { __LINE__, { "-i", "concat:seq/other.png|victim.mp4" }, { "seq/other.png", "victim.mp4" } },
        { __LINE__, { "-i", "subfile,,start,0,end,0,,:victim.mp4" }, { "victim.mp4" } },
        { __LINE__, { "-i", "cache:victim.mp4" }, { "victim.mp4" } },
        { __LINE__, { "-f", "lavfi", "-i", "movie=victim.mp4[out0]" }, { "victim.mp4" } },
        { __LINE__, { "-i", "x.mp4", "-filter_complex", "amovie=filename=victim.mp4,volume=2" }, { "victim.mp4" } },
        { __LINE__, { "-f", "concat", "-safe", "0", "-i", "list.txt" }, { "list.txt", "victim.mp4", "seq/other.png" } },
        { __LINE__, { "-i", "play.m3u8" }, { "play.m3u8", "seq/img-002.jpeg" } },
        { __LINE__, { "-f", "hls", "-i", "play.txt" }, { "play.txt", "seq/img-001.jpeg" } },
        { __LINE__, { "-i", "seq/img-%03d.jpeg" }, { "seq/img-001.jpeg", "seq/img-002.jpeg" } },
        { __LINE__, { "-pattern_type", "glob", "-i", "seq/*.jpeg" }, { "seq/img-001.jpeg", "seq/img-002.jpeg" } },
        { __LINE__, { "-i", "concat:seq/other.png|my clip.mp4" }, { "seq/other.png", "my clip.mp4" } },
        { __LINE__, { "-i", "subfile,,start,0,end,0,,:a,b;c.mp4" }, { "a,b;c.mp4" } },
        { __LINE__, { "-filter_complex", "movie=a\\,b\\;c.mp4[v]" }, { "a,b;c.mp4" } },
        { __LINE__, { "-filter_complex", "movie='it\\'s [1].mp4'" }, { "it's [1].mp4" } },
        { __LINE__, { "-filter_complex_script", "graph.txt" }, { "graph.txt", "my clip.mp4" } },
        // Outputs and other options' values are not read.
        { __LINE__, { "-i", "missing.mp4", "-progress", "victim.mp4", "victim.mp4" }, {} },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        std::set<fs::path> got;
        for (auto const& path : files_read(row.args, dir.path()))
            got.insert(path.lexically_normal());
        std::set<fs::path> want;
        for (auto const& name : row.found)
            want.insert((dir / name).lexically_normal());
        EXPECT_EQ(got, want);
    }

    // A sweep: the file behind any of FFmpeg's wrappers, nested in any order, is found.
    std::mt19937 random(7);
    std::vector<std::function<std::string(std::string)>> const wraps {
        [](std::string s) { return "file:" + s; },
        [](std::string s) { return "cache:" + s; },
        [](std::string s) { return "async:" + s; },
        [](std::string s) { return "concat:seq/other.png|" + s; },
        [](std::string s) { return "subfile,,start,10,end,20,,:" + s; },
        [](std::string s) { return "movie=" + s; },
        [](std::string s) { return "amovie=filename=" + s + ":loop=0"; },
    };
    for (int i = 0; i < 300; ++i) {
        auto const name = i % 2 ? odd_names[random() % odd_names.size()] : "victim.mp4";
        std::string word = random() % 2 ? (dir / name).string() : name;
        for (int depth = 1 + static_cast<int>(random() % 3); depth > 0; --depth)
            word = wraps[random() % wraps.size()](word);
        SCOPED_TRACE(word);
        auto const got = files_read({ "-i", word, "out.mp4" }, dir.path());
        EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](fs::path const& path) { return path.lexically_normal() == dir / name; }));
    }
}

}
