// Without namespaces a task sees the instance's folder, its secret among its files: a command
// that would hand the running instance a command line does not start.

#include "platform/local_socket.hpp"
#include "platform/sandbox.hpp"
#include "src/services/own_files.hpp"
#include "src/task/runner.hpp"
#include "tests/support/files.hpp"
#include "tests/support/task_storage.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gmock/gmock.h>

namespace {

using namespace ombrix;
using namespace ombrix::tests;
namespace fs = std::filesystem;

class InstanceReach : public TaskStorage {
protected:
    void TearDown() override
    {
        services::set_own_files({});
        platform::sandbox::testing::reset();
        TaskStorage::TearDown();
    }

    void run(records::MediaTaskRequest task) { framework::Runtime::global().block_on(task::run_task(m_app, std::move(task))); }
};

TEST_F(InstanceReach, ACommandNamingTheInstancesPortOrSocketIsRefusedWithoutNamespaces)
{
    auto const folder = m_dir / "instance";
    fs::create_directories(folder);
    auto const socket = folder / "instance.sock";
    auto listening = platform::listen_local(socket, 4);
    ASSERT_TRUE(listening.has_value()) << listening.error().message;
    // One whose name a pattern's digits make.
    auto const numbered = folder / "7.sock";
    auto numbered_listening = platform::listen_local(numbered, 4);
    ASSERT_TRUE(numbered_listening.has_value()) << numbered_listening.error().message;
    fs::create_directory_symlink(folder, m_dir / "link");
    // The fixed port and the one the system chose when another program held it.
    services::set_own_files(
        { .files = {}, .folders = {}, .hidden = { folder }, .ports = { 38947, 41234 }, .sockets = { socket, numbered } });
    auto const refusing = m_dir / "no-namespaces";
    write_bytes(refusing, "#!/bin/sh\necho 'bwrap: No permissions to create a new namespace' >&2\nexit 1\n");
    fs::permissions(refusing, fs::perms::owner_all);
    platform::sandbox::testing::use_tool(refusing);

    auto const out = m_dir / "out";
    fs::create_directories(out);
    auto const ran = m_dir / "ran";
    // The stand-in of FFmpeg says that it started; $0.. are FFmpeg's words.
    auto const words = [&](std::vector<std::string> args) {
        args.insert(args.begin(), { "-c", "touch '" + ran.string() + "'" });
        return args;
    };
    auto const sock = socket.string();
    auto const script = m_dir / "graph.txt";
    write_bytes(script, "[0:a]ametadata=mode=print:file='tcp\\://127.0.0.1\\:38947'");
    struct Row {
        int line;
        std::vector<std::string> args;
        std::string word; // empty: it runs
    };
    Row const rows[] = {
        { __LINE__, { "-i", "in.wav", "-f", "data", "tcp://127.0.0.1:38947" }, "tcp://127.0.0.1:38947" },
        // Every spelling of the loopback address reaches it, and so does every name of it.
        { __LINE__, { "-i", "in.wav", "-f", "data", "tcp://localhost:38947" }, "tcp://localhost:38947" },
        { __LINE__, { "-i", "in.wav", "-f", "data", "tcp://127.1:038947?timeout=1" }, "tcp://127.1:038947?timeout=1" },
        { __LINE__, { "-i", "in.wav", "-f", "data", "tcp://0:4295006243" }, "tcp://0:4295006243" },
        { __LINE__, { "-i", "in.wav", "-f", "data", "tcp://[::ffff:127.0.0.1]:38947" }, "tcp://[::ffff:127.0.0.1]:38947" },
        { __LINE__, { "-i", "in.wav", "-f", "data", "TCP://2130706433:41234" }, "TCP://2130706433:41234" },
        // Inside a list, an input, an option or a filter graph.
        { __LINE__, { "-i", "in.wav", "-f", "tee", "[f=data]out.dat|[f=data]tcp\\://127.0.0.1\\:38947" },
            "[f=data]out.dat|[f=data]tcp\\://127.0.0.1\\:38947" },
        { __LINE__, { "-i", "gopher://127.0.0.1:38947/x", "out.wav" }, "gopher://127.0.0.1:38947/x" },
        { __LINE__, { "-progress", "tcp://127.0.0.1:38947", "-i", "in.wav", "out.wav" }, "tcp://127.0.0.1:38947" },
        { __LINE__, { "-i", "in.wav", "-af", "amovie=tcp\\\\://127.0.0.1\\\\:38947", "out.wav" }, "amovie=tcp\\\\://127.0.0.1\\\\:38947" },
        // The socket by its path, through a link, or relative to the folder the task runs in.
        { __LINE__, { "-i", "in.wav", "-f", "data", "unix:" + sock }, "unix:" + sock },
        { __LINE__, { "-i", "in.wav", "-f", "data", "unix:" + (m_dir / "link" / "instance.sock").string() },
            "unix:" + (m_dir / "link" / "instance.sock").string() },
        { __LINE__, { "-i", "in.wav", "-f", "data", "async:unix:../instance/instance.sock" }, "async:unix:../instance/instance.sock" },
        // As FFmpeg reads it further: a tee's slave and a filter's option drop quotes and
        // escapes, a pattern's digits are filled in.
        { __LINE__, { "-i", "in.wav", "-map", "0", "-f", "tee", "[f=wav]tcp://127.0.0.1:3\\8947" }, "[f=wav]tcp://127.0.0.1:3\\8947" },
        { __LINE__, { "-i", "in.wav", "-map", "0", "-f", "tee", "[f=wav]tcp://127.0.0.1:'38947'" }, "[f=wav]tcp://127.0.0.1:'38947'" },
        { __LINE__, { "-i", "in.wav", "-map", "0", "-f", "tee", "[f=data]unix\\:" + sock }, "[f=data]unix\\:" + sock },
        { __LINE__, { "-i", "in.wav", "-af", "ametadata=mode=print:file=tcp\\\\://127.0.0.1\\\\:3\\\\8947", "out.wav" },
            "ametadata=mode=print:file=tcp\\\\://127.0.0.1\\\\:3\\\\8947" },
        { __LINE__, { "-i", "in.png", "-f", "image2", "-start_number", "7", "tcp://127.0.0.1:3894%d" }, "tcp://127.0.0.1:3894%d" },
        { __LINE__, { "-i", "in.wav", "-f", "segment", "-segment_start_number", "4", "tcp://127.0.0.1:389%02d7" },
            "tcp://127.0.0.1:389%02d7" },
        { __LINE__, { "-i", "in.png", "-f", "image2", "-start_number", "7", "unix:" + (folder / "%d.sock").string() },
            "unix:" + (folder / "%d.sock").string() },
        { __LINE__, { "-i", "in.png", "-f", "image2", "unix:" + (folder / "%d.socket").string() }, "" },
        // A graph read from a file.
        { __LINE__, { "-i", "in.wav", "-filter_complex_script", script.string(), "out.wav" }, script.string() },
        // Another port, another socket, a clock's name that is no URL: the task runs.
        { __LINE__, { "-i", "in.wav", "-f", "segment", "-strftime", "1", "out_%H:%M:%S.wav" }, "" },
        { __LINE__, { "-i", "in.wav", "-f", "data", "tcp://127.0.0.1:38948" }, "" },
        { __LINE__, { "-i", "in.wav", "-f", "data", "unix:" + (m_dir / "other.sock").string() }, "" },
    };
    int n = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        fs::remove(ran);
        auto const id = fmt::format("reach{}", n++);
        run({ .task_id = id, .task_type = "ffmpeg", .command = "/bin/sh", .args = words(row.args), .output_path = out.string() + "/" });
        auto const final = final_event(id);
        if (row.word.empty()) {
            EXPECT_EQ(final["event_type"], "complete") << final.dump();
            EXPECT_TRUE(fs::exists(ran));
            continue;
        }
        EXPECT_EQ(final["error_message"],
            fmt::format("the word {} reaches the program's running instance: a task may not hand it a command line", row.word));
        EXPECT_FALSE(fs::exists(ran));
    }
}

}
