#include "platform/process.hpp"
#include "platform/environment.hpp"
#include "platform/sandbox.hpp"

#include "tests/support/death_test.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/proc_scan.hpp"
#include "tests/support/temp_dir.hpp"

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace ombrix;
using namespace ombrix::platform;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Everything a child told us, collected through the callback form.
struct Recorded {
    // As shown, the cut marked.
    std::vector<std::string> out, err;
    std::vector<std::size_t> out_dropped;
    // Per standard-error line: drawn over the one before.
    std::vector<bool> err_over;
    std::vector<std::pair<Stream, std::string>> order;
    Result<ExitStatus> status { make_error(Code::internal, "not ended") };
};

Result<Recorded> record(SpawnOptions options, std::function<void(OutputLine const&)> seen = {})
{
    auto recorded = std::make_shared<Recorded>();
    auto mutex = std::make_shared<std::mutex>();
    std::promise<void> ended;
    auto future = ended.get_future();
    ProcessEvents events;
    events.on_line = [recorded, mutex, seen](Stream stream, OutputLine line) {
        if (seen)
            seen(line);
        std::lock_guard lock(*mutex);
        if (stream == Stream::out)
            recorded->out_dropped.push_back(line.dropped);
        else
            recorded->err_over.push_back(line.placement == Placement::over);
        (stream == Stream::out ? recorded->out : recorded->err).push_back(line.shown());
        recorded->order.emplace_back(stream, std::move(line).shown());
    };
    events.on_exit = [recorded, mutex, &ended](Result<ExitStatus> status) {
        {
            std::lock_guard lock(*mutex);
            recorded->status = std::move(status);
        }
        ended.set_value();
    };
    auto pid = spawn(options, std::move(events));
    if (!pid)
        return std::unexpected(pid.error());
    if (future.wait_for(tests::patience) != std::future_status::ready)
        return make_error(Code::internal, "child did not end in time");
    std::lock_guard lock(*mutex);
    return *recorded;
}

SpawnOptions shell(std::string script)
{
    return { .program = "/bin/sh", .args = { "-c", std::move(script) } };
}

TEST(Process, LinesFollowTheLineFeedAndCarriageReturnRules)
{
    struct Row {
        int line;
        std::string script;
        std::vector<std::string> lines;
    };
    Row const rows[] = {
        { __LINE__, R"(printf 'one\ntwo\n')", { "one", "two" } },
        { __LINE__, R"(printf 'crlf\r\nnext\n')", { "crlf", "next" } },
        // A carriage return ends a segment that the next one is drawn over.
        { __LINE__, R"(printf '10%%\r20%%\r30%%\n')", { "10%", "20%", "30%" } },
        { __LINE__, R"(printf 'a\r\r\n')", { "a" } },
        { __LINE__, R"(printf 'first\nlast piece')", { "first", "last piece" } },
        { __LINE__, R"(printf 'x\n\n   \ny\n')", { "x", "", "   ", "y" } },
        { __LINE__, R"(printf '  lead\n')", { "  lead" } },
        { __LINE__, "true", {} },
        // Bytes that are not UTF-8 become U+FFFD, and reading goes on past them.
        { __LINE__, R"(printf 'ok \303\251\nbad \377\376 end\nhalf \303\nafter\n')",
            { "ok \xC3\xA9", "bad \xEF\xBF\xBD\xEF\xBF\xBD end", "half \xEF\xBF\xBD", "after" } },
        { __LINE__, R"(printf '\355\240\200 surrogate\n')", { "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD surrogate" } },
        // A sequence broken off inside the line is one U+FFFD, as everywhere else in the system.
        { __LINE__, R"(printf 'cut \344\270x\n')", { "cut \xEF\xBF\xBDx" } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto recorded = record(shell(row.script));
        ASSERT_TRUE(recorded.has_value()) << recorded.error().message;
        EXPECT_THAT(recorded->out, ElementsAreArray(row.lines));
        EXPECT_TRUE(recorded->err.empty());
        ASSERT_TRUE(recorded->status.has_value());
        EXPECT_TRUE(recorded->status->success());
    }
}

TEST(Process, BothStreamsAreReadEachInItsOrder)
{
    auto recorded = record(shell(R"(i=1; while [ $i -le 2000 ]; do echo "o$i"; echo "e$i" >&2; i=$((i+1)); done)"));
    ASSERT_TRUE(recorded.has_value()) << recorded.error().message;
    ASSERT_EQ(recorded->out.size(), 2000u);
    ASSERT_EQ(recorded->err.size(), 2000u);
    for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(recorded->out[i], "o" + std::to_string(i + 1));
        EXPECT_EQ(recorded->err[i], "e" + std::to_string(i + 1));
    }
}

TEST(Process, ExitStatusText)
{
    struct Row {
        int line;
        std::string script;
        bool success;
        std::string text;
    };
    Row const rows[] = {
        { __LINE__, "exit 0", true, "exit code: 0" },
        { __LINE__, "exit 1", false, "exit code: 1" },
        { __LINE__, "exit 255", false, "exit code: 255" },
        { __LINE__, "kill -9 $$", false, "signal: 9 (SIGKILL)" },
        { __LINE__, "kill -TERM $$", false, "signal: 15 (SIGTERM)" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto output = run_to_completion(shell(row.script));
        ASSERT_TRUE(output.has_value()) << output.error().message;
        EXPECT_EQ(output->status.success(), row.success);
        EXPECT_EQ(output->status.text(), row.text);
    }
    EXPECT_EQ(exit_code_text(0x8000'0003u), "exit code: 0x80000003");
    EXPECT_EQ(exit_code_text(0xC000'0135u), "exit code: 0xc0000135");
    EXPECT_EQ(exit_code_text(0x7FFF'FFFFu), "exit code: 2147483647");
}

TEST(Process, StartFailures)
{
    tests::TempDir dir;
    auto plain = dir / "plain.sh";
    std::ofstream(plain) << "#!/bin/sh\necho hi\n";
    std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    struct Row {
        int line;
        SpawnOptions options;
        std::string message;
    };
    Row const rows[] = {
        { __LINE__, { .program = "ombrix-no-such-program" }, "program not found" },
        { __LINE__, { .program = "" }, "program not found" },
        { __LINE__, { .program = (dir / "missing").string() }, "No such file or directory (os error 2)" },
        { __LINE__, { .program = plain.string() }, "Permission denied (os error 13)" },
        { __LINE__, { .program = dir.path().string() }, "Permission denied (os error 13)" },
        { __LINE__, { .program = "/bin/sh", .args = { "-c", "true" }, .cwd = (dir / "gone").string() },
            "No such file or directory (os error 2)" },
        // The child would get each text cut at its NUL.
        { __LINE__, { .program = "/bin/sh", .args = { "-c", std::string("echo a\0b", 8) } },
            "argument 2 holds a NUL character" },
        { __LINE__, { .program = std::string("/bin/sh\0x", 9) }, "the program path holds a NUL character" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto output = run_to_completion(row.options);
        ASSERT_FALSE(output.has_value());
        EXPECT_EQ(output.error().message, row.message);
    }
}

// The program's path, or its script's interpreter, may name a FIFO by the time it starts: the
// start is refused at once, sandboxed (where it is looked at before the start) or not, as the
// kernel's exec refuses it, not held until someone writes to it.
TEST(Process, AFifoInPlaceOfTheProgramOrItsInterpreterIsRefusedWithoutWaiting)
{
    tests::TempDir dir;
    auto const fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0700), 0);
    auto const script = dir / "script.sh";
    std::ofstream(script) << "#!" << fifo.string() << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    for (bool const sandboxed : { false, true }) {
        SCOPED_TRACE(sandboxed ? "sandboxed" : "as it is");
        if (sandboxed && platform::sandbox::unavailable())
            continue;
        auto const start = [&](std::filesystem::path const& program) {
            SpawnOptions options { .program = program.string() };
            if (sandboxed)
                options.sandbox = SpawnOptions::Sandbox {};
            return run_to_completion(options);
        };
        auto started = std::async(std::launch::async, [&] { return std::pair { start(fifo), start(script) }; });
        // Bounded for a loaded machine; then a writer lets a waiting open go on.
        while (started.wait_for(1min) != std::future_status::ready) {
            ADD_FAILURE() << "the start waits on a FIFO";
            ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        }
        auto const [program, interpreter] = started.get();
        ASSERT_FALSE(program.has_value());
        EXPECT_EQ(program.error().message, "Permission denied (os error 13)");
        EXPECT_FALSE(interpreter.has_value());
    }
}

// What the program sets for itself alone (the web engine's collection settings) reaches no child
// nor a restart's new image; a value given from outside is kept and seen by children as before,
// and so is anything else in the environment.
TEST(Process, ChildrenGetTheEnvironmentLessWhatWeSetForOurselves)
{
    ::setenv("OMBRIX_GIVEN", "from outside", 1);
    set_for_this_process("OMBRIX_GIVEN", "ours");
    set_for_this_process("OMBRIX_OURS_ALONE", "ours");
    EXPECT_STREQ(std::getenv("OMBRIX_OURS_ALONE"), "ours");
    ::setenv("OMBRIX_LATER", "later", 1);

    auto output = run_to_completion({ .program = "/usr/bin/env" });
    ASSERT_TRUE(output.has_value()) << output.error().message;
    auto const seen = "\n" + output->out;
    EXPECT_THAT(seen, testing::HasSubstr("\nOMBRIX_GIVEN=from outside\n"));
    EXPECT_THAT(seen, testing::HasSubstr("\nOMBRIX_LATER=later\n"));
    EXPECT_THAT(seen, testing::Not(testing::HasSubstr("OMBRIX_OURS_ALONE")));
    EXPECT_THAT(child_environment(), testing::Contains("OMBRIX_GIVEN=from outside"));
    EXPECT_THAT(child_environment(), testing::Not(testing::Contains("OMBRIX_OURS_ALONE=ours")));
    // A child's own environment is its own.
    auto own = run_to_completion({ .program = "/usr/bin/env", .env = std::vector<std::string> { "A=1" } });
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->out, "A=1\n");
    ::unsetenv("OMBRIX_GIVEN");
    ::unsetenv("OMBRIX_LATER");
}

TEST(Process, ProgramsAreFoundOnPathAndRunInTheirFolder)
{
    tests::TempDir dir;
    auto tool = dir / "ombrix-tool";
    std::ofstream(tool) << "#!/bin/sh\necho \"tool $1\"\npwd\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    auto work = dir / "work";
    std::filesystem::create_directory(work);

    auto found = run_to_completion({ .program = "ombrix-tool",
        .args = { "a b" },
        .env = std::vector<std::string> { "PATH=/nowhere:" + dir.path().string() },
        .cwd = work.string() });
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(found->out, "tool a b\n" + work.string() + "\n");

    // Empty and relative PATH entries never make a working folder a search place.
    auto here = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto planted = run_to_completion({ .program = "ombrix-tool",
        .env = std::vector<std::string> { "PATH=/nowhere::.:" + dir.path().filename().string() } });
    std::filesystem::current_path(dir.path().parent_path());
    auto relative = run_to_completion({ .program = "ombrix-tool",
        .env = std::vector<std::string> { "PATH=" + dir.path().filename().string() } });
    std::filesystem::current_path(here);
    ASSERT_FALSE(planted.has_value());
    EXPECT_EQ(planted.error().message, "program not found");
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error().message, "program not found");

    // The child gets exactly the environment it is given.
    auto env = run_to_completion({ .program = "/usr/bin/env", .env = std::vector<std::string> { "ONLY=1" } });
    ASSERT_TRUE(env.has_value()) << env.error().message;
    EXPECT_EQ(env->out, "ONLY=1\n");
}

TEST(Process, AMegabyteOnStderrBeforeExitIsReadWhole)
{
    // 16384 lines of 63 bytes + LF, far more than a pipe holds, written before the exit.
    auto recorded = record(shell(R"(yes 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx' | head -n 16384 >&2; exit 3)"));
    ASSERT_TRUE(recorded.has_value()) << recorded.error().message;
    ASSERT_EQ(recorded->err.size(), 16384u);
    EXPECT_EQ(recorded->err.back(), std::string(63, 'x'));
    EXPECT_EQ(recorded->status->text(), "exit code: 3");
}

TEST(Process, LongLinesAreCutAndMarkedAndKeepTheirEnd)
{
    auto recorded = record(shell(R"(head -c 100000 /dev/zero | tr '\0' a; printf 'Z\r\nshort\n'; head -c 70000 /dev/zero | tr '\0' b)"));
    ASSERT_TRUE(recorded.has_value()) << recorded.error().message;
    ASSERT_EQ(recorded->out.size(), 3u);
    auto const head = default_line_limit - default_line_limit / 4, tail = default_line_limit / 4;
    EXPECT_EQ(recorded->out[0],
        std::string(head, 'a') + " [line cut: 34465 more bytes dropped] " + std::string(tail - 1, 'a') + "Z");
    EXPECT_EQ(recorded->out[1], "short");
    EXPECT_EQ(recorded->out[2], std::string(head, 'b') + " [line cut: 4464 more bytes dropped] " + std::string(tail, 'b'));
    EXPECT_THAT(recorded->out_dropped, ElementsAre(34465u, 0u, 4464u));

    // A line of exactly the limit lost nothing when only its CR LF follows.
    auto exact = record({ .program = "/bin/sh", .args = { "-c", R"(printf 'abcd\r\nabcde\r\nabc\r\n')" }, .line_limit = 4 });
    ASSERT_TRUE(exact.has_value());
    EXPECT_THAT(exact->out, ElementsAre("abcd", "abc [line cut: 1 more bytes dropped] e", "abc"));

    // A cut inside a character does not leave half of it behind.
    auto utf8 = record({ .program = "/bin/sh", .args = { "-c", R"(printf 'a\303\251\303\251\n')" }, .line_limit = 4 });
    ASSERT_TRUE(utf8.has_value());
    EXPECT_THAT(utf8->out, ElementsAre("a\xC3\xA9 [line cut: 2 more bytes dropped]"));
    auto four = record({ .program = "/bin/sh", .args = { "-c", R"(printf 'ab\360\237\230\200\n')" }, .line_limit = 4 });
    ASSERT_TRUE(four.has_value());
    EXPECT_THAT(four->out, ElementsAre("ab [line cut: 4 more bytes dropped]"));
}

TEST(Process, ARedrawAfterACarriageReturnComesAsItIsWrittenMarkedOver)
{
    // Each state waits for the one before to have arrived, with no line feed after it.
    tests::TempDir dir;
    auto const script = R"(for i in 1 2 3; do printf 'frame=%s   \r' $i >&2; while [ ! -e "$0/$i" ]; do sleep 0.02; done; done;)"
                        R"( printf 'frame=4\nend\n' >&2)";
    auto recorded = record({ .program = "/bin/sh", .args = { "-c", script, dir.path().string() } }, [&](OutputLine const& line) {
        if (line.text.starts_with("frame=") && line.text.size() > 6)
            std::ofstream(dir / line.text.substr(6, 1));
    });
    ASSERT_TRUE(recorded.has_value()) << recorded.error().message;
    EXPECT_THAT(recorded->err, ElementsAre("frame=1   ", "frame=2   ", "frame=3   ", "frame=4", "end"));
    EXPECT_THAT(recorded->err_over, ElementsAre(false, true, true, true, false));
}

TEST(Process, TheChildGetsOnlyTheStandardDescriptorsAndDefaultSignals)
{
    // A descriptor of ours without close-on-exec, an ignored SIGPIPE and a blocked SIGUSR1,
    // as a host program might leave them.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);

    auto fds = run_to_completion({ .program = "/bin/ls", .args = { "/proc/self/fd" } });
    auto status = run_to_completion({ .program = "/bin/grep", .args = { "-E", "^(SigBlk|SigIgn):", "/proc/self/status" } });
    auto stdin_target = run_to_completion({ .program = "/bin/readlink", .args = { "/proc/self/fd/0" } });

    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    std::signal(SIGPIPE, previous);
    ::close(leaked);

    ASSERT_TRUE(fds.has_value()) << fds.error().message;
    // 3 is the handle ls itself opened on the folder it lists.
    EXPECT_EQ(fds->out, "0\n1\n2\n3\n");
    ASSERT_TRUE(stdin_target.has_value());
    EXPECT_EQ(stdin_target->out, "/dev/null\n");
    ASSERT_TRUE(status.has_value()) << status.error().message;
    auto mask = [&](std::string_view name) {
        auto at = status->out.find(std::string(name) + ":\t");
        EXPECT_NE(at, std::string::npos) << name;
        return std::stoull(status->out.substr(at + name.size() + 2, 16), nullptr, 16);
    };
    EXPECT_EQ(mask("SigBlk"), 0u);
    // The C library's own signals above 31 are its business; every standard one is default.
    EXPECT_EQ(mask("SigIgn") & 0x7FFF'FFFFu, 0u);
}

TEST(Process, TheTimeLimitKillsTheChildAndItsGroup)
{
    // The background sleep keeps the pipes open after the shell is gone, unless the whole
    // group goes.
    auto output = run_to_completion({ .program = "/bin/sh",
        .args = { "-c", "echo started; sleep 30 & sleep 30" },
        .time_limit = 200ms });
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().message, "timed out after 200 ms");
    // One code for a time-out, in the process layer as in the HTTP client.
    EXPECT_EQ(output.error().code, Code::timed_out);

    // The limit covers the pipes too: a child that has exited while its background child,
    // in its group or not, holds them still times out, and the pipes are let go.
    for (std::string const script : { "echo started; sleep 20 &", "echo started; setsid sleep 20 &" }) {
        SCOPED_TRACE(script);
        auto held = run_to_completion({ .program = "/bin/sh", .args = { "-c", script }, .time_limit = 300ms });
        ASSERT_FALSE(held.has_value());
        EXPECT_EQ(held.error().message, "timed out after 300 ms");
        EXPECT_EQ(held.error().code, Code::timed_out);
    }

    auto quick = run_to_completion({ .program = "/bin/sh", .args = { "-c", "echo fine" }, .time_limit = tests::patience });
    ASSERT_TRUE(quick.has_value()) << quick.error().message;
    EXPECT_EQ(quick->out, "fine\n");
}

TEST(Process, WhatAChildLeftRunningHoldsThePipesOnlyUntilTheyAreQuiet)
{
    tests::TempDir dir;
    auto const pid_file = dir / "sleeper";
    // The background child writes a little more, then sleeps on with the pipes open.
    auto recorded = record(shell("echo first; (sleep 0.3; echo late; printf 'no feed' >&2; exec sleep 150) & echo $! > '"
        + pid_file.string() + "'; exit 3"));
    pid_t sleeper = 0;
    std::ifstream(pid_file) >> sleeper;
    ASSERT_GT(sleeper, 0);
    // Still running: it is not ours to end.
    EXPECT_EQ(::kill(sleeper, 0), 0);
    ::kill(sleeper, SIGKILL);
    ASSERT_TRUE(recorded.has_value()) << recorded.error().message;
    EXPECT_THAT(recorded->out, ElementsAre("first", "late"));
    EXPECT_THAT(recorded->err, ElementsAre("no feed"));
    ASSERT_TRUE(recorded->status.has_value()) << recorded->status.error().message;
    EXPECT_EQ(recorded->status->text(), "exit code: 3");
}

TEST(Process, WhatAChildLeftWritingHoldsThePipesOnlyForAWhileAfterItsEnd)
{
    tests::TempDir dir;
    auto const pid_file = dir / "writer";
    // Never quiet for long: without a bound from the child's end the run would never end
    // (record gives up after 30 s).
    auto recorded = record(shell("(while :; do echo . >&2; sleep 1; done) & echo $! > '" + pid_file.string()
        + "'; exec /bin/sh -c 'echo done; exit 5'"));
    pid_t writer = 0;
    std::ifstream(pid_file) >> writer;
    ASSERT_GT(writer, 0);
    // Still running: what the child left behind is not ours to end.
    EXPECT_EQ(::kill(writer, 0), 0);
    ::kill(writer, SIGKILL);
    ASSERT_TRUE(recorded.has_value()) << recorded.error().message;
    EXPECT_THAT(recorded->out, ElementsAre("done"));
    EXPECT_GE(recorded->err.size(), 2u);
    ASSERT_TRUE(recorded->status.has_value()) << recorded->status.error().message;
    EXPECT_EQ(recorded->status->text(), "exit code: 5");
}

TEST(ProcessDeathTest, ATiedChildAndItsGroupEndWithUsHoweverWeEnd)
{
    tests::run_death_tests_afresh();
    tests::DeathTestDir dir;
    auto const pid_file = dir / "child";
    enum class End { killed, exited, exec };
    struct Row {
        int line;
        SpawnOptions::Lifetime lifetime;
        End end;
    };
    Row const rows[] = {
        { __LINE__, SpawnOptions::Lifetime::tied, End::killed },
        { __LINE__, SpawnOptions::Lifetime::tied, End::exited },
        // As the updater's restart does.
        { __LINE__, SpawnOptions::Lifetime::tied, End::exec },
        { __LINE__, SpawnOptions::Lifetime::independent, End::killed },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        std::filesystem::remove(pid_file);
        // The shell and the sleep it waits on, one group.
        auto const statement = [&] {
            auto options = shell("sleep 60 & echo $$ > '" + pid_file.string() + "'.part; mv '" + pid_file.string() + "'.part '"
                + pid_file.string() + "'; wait");
            options.lifetime = row.lifetime;
            if (!spawn(options, {}))
                std::_Exit(1);
            if (!tests::group_reaches(tests::wait_for_pid_file(pid_file, tests::patience), 2, tests::patience))
                std::_Exit(1);
            if (row.end == End::exited)
                std::exit(3);
            if (row.end == End::exec)
                ::execl("/bin/sh", "sh", "-c", "exit 4", nullptr);
            std::raise(SIGKILL);
        };
        switch (row.end) {
        case End::killed:
            EXPECT_EXIT(statement(), ::testing::KilledBySignal(SIGKILL), "");
            break;
        case End::exited:
            EXPECT_EXIT(statement(), ::testing::ExitedWithCode(3), "");
            break;
        case End::exec:
            EXPECT_EXIT(statement(), ::testing::ExitedWithCode(4), "");
            break;
        }
        if (dir.in_child())
            continue;
        pid_t const child = tests::wait_for_pid_file(pid_file, 0s);
        ASSERT_GT(child, 0);
        if (row.lifetime == SpawnOptions::Lifetime::tied) {
            EXPECT_TRUE(tests::group_reaches(child, 0, tests::patience)) << testing::PrintToString(tests::living_in_group(child));
        } else {
            EXPECT_EQ(tests::living_in_group(child).size(), 2u);
            ::kill(-child, SIGKILL);
        }
    }
}

// The state letter of a process ('Z' for a zombie), 0 once it is gone.
char process_state(pid_t pid)
{
    auto const stat = tests::proc_stat(pid);
    return stat ? stat->state : 0;
}

TEST(ProcessDeathTest, NothingATiedChildStartedOutlivesUsAtAnyMoment)
{
    tests::run_death_tests_afresh();
    tests::DeathTestDir dir;
    auto const pid_file = dir / "child";
    auto const marker = "left-behind-" + dir.path().filename().string();
    enum class Moment { running, ended_with_pipes_held };
    struct Row {
        int line;
        bool sandboxed;
        Moment moment;
    };
    Row const rows[] = {
        // The keeper holds the group until the run has ended, not only until its leader has.
        { __LINE__, false, Moment::ended_with_pipes_held },
        // Its PID namespace ends even a grandchild in a session of its own.
        { __LINE__, true, Moment::running },
        { __LINE__, true, Moment::ended_with_pipes_held },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        if (row.sandboxed && platform::sandbox::unavailable())
            continue;
        std::filesystem::remove(pid_file);
        auto const statement = [&] {
            std::string const grandchild = row.sandboxed ? "setsid sh -c 'while :; do sleep 1; done' " + marker + " &"
                                                         : "sh -c 'while :; do sleep 1; done' " + marker + " &";
            auto options = shell(grandchild + " echo $$ > '" + pid_file.string() + "'.part; mv '" + pid_file.string() + "'.part '"
                + pid_file.string() + "'; " + (row.moment == Moment::running ? "wait" : "exit 0"));
            options.lifetime = SpawnOptions::Lifetime::tied;
            if (row.sandboxed)
                options.sandbox = SpawnOptions::Sandbox { .writable = { dir.path() } };
            if (!spawn(options, {}))
                std::_Exit(1);
            tests::wait_for_pid_file(pid_file, tests::patience);
            auto const deadline = std::chrono::steady_clock::now() + tests::patience;
            while (tests::processes_marked(marker).empty() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            if (row.moment == Moment::ended_with_pipes_held && !row.sandboxed) {
                // The leader has ended and the reactor has seen it; the grandchild holds the pipes.
                pid_t const leader = tests::wait_for_pid_file(pid_file, 0s);
                while (process_state(leader) != 'Z' && process_state(leader) != 0 && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(10ms);
                std::this_thread::sleep_for(300ms);
            }
            std::raise(SIGKILL);
        };
        EXPECT_EXIT(statement(), ::testing::KilledBySignal(SIGKILL), "");
        if (dir.in_child())
            continue;
        auto const deadline = std::chrono::steady_clock::now() + tests::patience;
        while (!tests::processes_marked(marker).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        auto const left = tests::processes_marked(marker);
        for (auto pid : left)
            ::kill(pid, SIGKILL);
        EXPECT_THAT(left, ::testing::IsEmpty());
    }
}

// A seccomp filter on this thread and every thread and child it makes from now on: the
// listed calls fail with the error given, or (error 0) wait for listener's answer.
int filter_calls(std::vector<std::pair<long, int>> const& calls)
{
    std::vector<sock_filter> program { BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)) };
    for (auto const& [call, error] : calls) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, error == 0 ? SECCOMP_RET_USER_NOTIF : SECCOMP_RET_ERRNO | static_cast<unsigned>(error)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog const filter { static_cast<unsigned short>(program.size()), program.data() };
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
}

TEST(ProcessDeathTest, WhereCloseRangeIsRefusedTheChildStillGetsOnlyTheStandardDescriptors)
{
    tests::run_death_tests_afresh();
    struct Row {
        int line;
        std::vector<std::pair<long, int>> refused;
    };
    Row const rows[] = {
        { __LINE__, { { SYS_close_range, ENOSYS } } },
        { __LINE__, { { SYS_close_range, EPERM } } },
        // Nor /proc to list them: each number is closed.
        { __LINE__, { { SYS_close_range, ENOSYS }, { SYS_getdents64, EPERM } } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EXIT(
            {
                int const leaked = ::open("/dev/null", O_RDONLY);
                if (leaked < 0 || ::dup2(leaked, 50) < 0 || ::dup2(leaked, 900) < 0 || filter_calls(row.refused) < 0)
                    std::_Exit(2);
                // Looked up one by one: listing a folder may be refused to the child too.
                auto output = run_to_completion(shell("for fd in 3 4 5 6 7 8 9 10 11 12 50 900; do [ -e /proc/self/fd/$fd ] && echo $fd; done; true"));
                if (!output) {
                    std::fprintf(stderr, "%s\n", output.error().message.c_str());
                    std::_Exit(3);
                }
                std::fprintf(stderr, "open: [%s]\n", output->out.c_str());
                std::_Exit(output->out.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(ProcessDeathTest, AStartStuckBeforeItsExecHoldsOnlyItself)
{
    tests::run_death_tests_afresh();
    auto const statement = [] {
        // Its change of folder waits for our answer, as on a hung network mount.
        int const listener = filter_calls({ { SYS_chdir, 0 } });
        if (listener < 0)
            std::_Exit(2);
        std::thread stuck([] { (void)run_to_completion({ .program = "/bin/sh", .args = { "-c", "true" }, .cwd = "/" }); });
        pollfd waiting { listener, POLLIN, 0 };
        seccomp_notif notification {};
        if (::poll(&waiting, 1, 30'000) != 1 || ::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notification) != 0)
            std::_Exit(3);
        auto other = std::async(std::launch::async, [] { return run_to_completion(shell("echo free")); });
        bool const free = other.wait_for(tests::patience) == std::future_status::ready;
        seccomp_notif_resp answer { .id = notification.id, .val = 0, .error = 0, .flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE };
        ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
        stuck.join();
        if (!free)
            std::_Exit(1);
        auto const output = other.get();
        std::_Exit(output && output->out == "free\n" ? 0 : 4);
    };
    EXPECT_EXIT(statement(), ::testing::ExitedWithCode(0), "");
}

TEST(Process, TheOpenFileLimitIsRaisedForUsAndNotForTheChildren)
{
    rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max <= 256)
        GTEST_SKIP() << "the hard limit of open files leaves no room";
    rlimit const low { 256, limit.rlim_max };
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    ASSERT_TRUE(raise_open_file_limit().has_value());
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
    auto child = run_to_completion(shell("ulimit -Sn; ulimit -Hn"));
    ASSERT_TRUE(child.has_value()) << child.error().message;
    EXPECT_EQ(child->out, "256\n" + std::to_string(limit.rlim_max) + "\n");

    // Put back before an exec of a new image, which would take the raised one for its own.
    ASSERT_TRUE(restore_open_file_limit().has_value());
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, 256u);
    ASSERT_TRUE(raise_open_file_limit().has_value());

    // Past the limit a start fails plainly, and leaves nothing open behind. Only a few
    // descriptors over what is open now: the hard limit may be far beyond what the kernel
    // can hold.
    auto const open_now = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
    };
    auto const before = open_now();
    rlimit const tight { static_cast<rlim_t>(before) + 64, limit.rlim_max };
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> held;
    for (int fd; held.size() < 1024 && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        held.push_back(fd);
    auto refused = run_to_completion(shell("true"));
    for (int fd : held)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_LT(held.size(), 1024u);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Too many open files (os error 24)");
    EXPECT_EQ(open_now(), before);
}

TEST(Process, AHeldGateStopsTheReadingUntilItIsReleased)
{
    tests::TempDir dir;
    auto const marker = dir.path() / "written";
    struct Row {
        char const* name;
        int count;
        bool ends_while_held;
    };
    // More than a pipe holds, so the child waits on its writes; and less, so it ends first.
    for (auto const row : { Row { "blocks", 100000, false }, Row { "ends", 3000, true } }) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(marker);
        auto gate = std::make_shared<ReadGate>();
        std::mutex mutex;
        std::vector<std::string> lines;
        std::promise<Result<ExitStatus>> ended;
        auto exit = ended.get_future();
        ProcessEvents events;
        events.on_line = [&](Stream, OutputLine line) {
            std::lock_guard lock(mutex);
            lines.push_back(std::move(line.text));
            if (lines.size() == 1)
                gate->hold();
        };
        events.on_exit = [&](Result<ExitStatus> status) { ended.set_value(std::move(status)); };
        events.gate = gate;
        auto const pid = spawn(shell("seq 1 " + std::to_string(row.count) + "; echo > '" + marker.string() + "'"), std::move(events));
        ASSERT_TRUE(pid.has_value());
        // Held from the first line on: a release before that hold, while the reader is behind on
        // a loaded machine, would leave the gate held for good.
        auto const first_line = std::chrono::steady_clock::now() + tests::patience;
        while (!gate->held() && std::chrono::steady_clock::now() < first_line)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(gate->held());
        if (row.ends_while_held) {
            // Ended, though its last output is still unread; it is reaped once that is read.
            auto const deadline = std::chrono::steady_clock::now() + tests::patience;
            while (process_state(*pid) != 'Z' && process_state(*pid) != 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            EXPECT_THAT(process_state(*pid), ::testing::AnyOf('Z', 0));
        } else {
            // Nothing here can make a held child get further; time only gives it the chance.
            std::this_thread::sleep_for(300ms);
            EXPECT_FALSE(std::filesystem::exists(marker));
            std::lock_guard lock(mutex);
            EXPECT_LT(lines.size(), std::size_t(row.count));
        }
        EXPECT_EQ(exit.wait_for(0s), std::future_status::timeout);

        gate->release();
        ASSERT_EQ(exit.wait_for(tests::patience), std::future_status::ready);
        auto const status = exit.get();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->success());
        std::lock_guard lock(mutex);
        std::vector<std::string> expected;
        for (int i = 1; i <= row.count; ++i)
            expected.push_back(std::to_string(i));
        EXPECT_EQ(lines, expected);
    }
}

TEST(Process, ManyChildrenAtOnce)
{
    std::vector<std::future<Result<Output>>> runs;
    for (int i = 0; i < 64; ++i) {
        runs.push_back(std::async(std::launch::async, [i] {
            return run_to_completion(shell("echo child " + std::to_string(i) + "; exit " + std::to_string(i % 5)));
        }));
    }
    for (int i = 0; i < 64; ++i) {
        SCOPED_TRACE(i);
        auto output = runs[i].get();
        ASSERT_TRUE(output.has_value()) << output.error().message;
        EXPECT_EQ(output->out, "child " + std::to_string(i) + "\n");
        EXPECT_EQ(output->status.text(), "exit code: " + std::to_string(i % 5));
    }
}

}

#include "platform/process_await.hpp"

#include <asio.hpp>

namespace {

using namespace ombrix;
using namespace ombrix::platform;

TEST(ProcessAwait, CompletionsArriveOnTheAwaitingExecutor)
{
    asio::io_context io;
    std::vector<std::string> seen;
    std::thread::id ran_on;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Named locals: g++ 12 mishandles temporaries passed straight into co_await.
            SpawnOptions both { .program = "/bin/sh", .args = { "-c", "echo out; echo err >&2; exit 4" } };
            auto output = co_await async_capture(std::move(both), asio::use_awaitable);
            ran_on = std::this_thread::get_id();
            seen.push_back(output ? output->out + output->err + output->status.text() : output.error().message);
            SpawnOptions nowhere { .program = "ombrix-no-such-program" };
            auto missing = co_await async_capture(std::move(nowhere), asio::use_awaitable);
            seen.push_back(missing ? "ran" : missing.error().message);
            SpawnOptions quiet { .program = "/bin/sh", .args = { "-c", "exit 0" } };
            std::function<void(Stream, OutputLine)> ignore;
            auto status = co_await async_run(std::move(quiet), std::move(ignore), asio::use_awaitable);
            seen.push_back(status ? status->text() : status.error().message);
        },
        asio::detached);
    io.run_for(std::chrono::seconds(30));
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_THAT(seen, ::testing::ElementsAre("out\nerr\nexit code: 4", "program not found", "exit code: 0"));
}

}
