// The probe's candidates from a fixture PATH and package folder, its start line, and
// every outcome of a run with /bin/sh scripts and Debian's real ffmpeg.

#include "src/services/system_ffmpeg.hpp"
#include "tests/support/death_test.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/files.hpp"
#include "tests/system_ffmpeg/support.hpp"

#include <gmock/gmock.h>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace ombrix::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::ElementsAreArray;

TEST(ProbeCandidates, PreferredThenPathWithRealPathsThenPackagesThenTheBareName)
{
    tests::TempDir temp;
    auto const dir = fs::canonical(temp.path());
    auto const one = tests::write_script(dir / "one" / "ffmpeg", "#!/bin/sh\n");
    auto const real = tests::write_script(dir / "real" / "ffmpeg-7", "#!/bin/sh\n");
    fs::create_directories(dir / "link");
    fs::create_symlink(real, dir / "link" / "ffmpeg");
    tests::write_script(dir / "plain" / "ffmpeg", "not executable\n", fs::perms(0644));
    fs::create_directories(dir / "folder" / "ffmpeg");
    auto const packages = dir / "data" / "Microsoft" / "WinGet" / "Packages";
    auto const packaged = tests::write_script(packages / "Gyan.FFMPEG_x" / "ffmpeg-7.1" / "bin" / "ffmpeg.exe", "");
    tests::write_script(packages / "other" / "ffmpeg.exe", "");
    tests::write_script(packages / "ffmpeg-file", "");
    tests::write_script(packages / "\xFF-ffmpeg" / "ffmpeg.exe", "");

    auto const d = [&](std::string_view name) { return (dir / name).string(); };
    ProbeEnvironment const environment {
        // Empty and relative entries (the working folder, or below it) are never searched.
        .path = fmt::format("{0}:{1}/:{2}::{3}:{4}:{0}:{5}/.:.:one:./link:", d("one"), d("link"), d("plain"),
            d("folder"), d("missing"), d("one")),
        .local_app_data = d("data"),
    };
    auto const here = fs::current_path();
    fs::current_path(dir / "one");
    tests::write_script(dir / "one" / "one" / "ffmpeg", "#!/bin/sh\n");
    auto const candidates = probe_candidates(" " + one.string() + "\t", environment);
    fs::current_path(here);
    EXPECT_THAT(candidates,
        ElementsAre(one.string(), d("link") + "/ffmpeg", real.string(), d("one") + "/./ffmpeg", packaged.string(), "ffmpeg"));

    // No LOCALAPPDATA, no PATH: only the preferred path and the bare name.
    EXPECT_THAT(probe_candidates("  ", {}), ElementsAre("ffmpeg"));
    EXPECT_THAT(probe_candidates("/opt/FFMPEG", { .path = d("one"), .local_app_data = std::nullopt }), ElementsAre("/opt/FFMPEG", one.string(), "ffmpeg"));
}

// A package's executable is found as a downloaded build's is: a folder's files before its
// sub-folders, and inside one folder the exact spelling before the others, whatever order
// the folder lists them in.
TEST(ProbeCandidates, APackagesExecutableIsSearchedAsABuildsIs)
{
    struct Row {
        int line;
        std::vector<std::string> files;
        std::string expected;
    };
    Row const rows[] = {
        { __LINE__, { "FFmpeg", "tools/ffmpeg" }, "FFmpeg" },
        { __LINE__, { "tools/ffmpeg", "ffmpeg.exe" }, "ffmpeg.exe" },
        { __LINE__, { "bin/FFmpeg", "bin/FFMPEG", "bin/ffmpeg", "bin/Ffmpeg", "bin/ffmpeG", "bin/FFMPEG.EXE" }, "bin/ffmpeg" },
        { __LINE__, { "bin/ffmpeg.exe", "bin/fFMPEG.exe", "bin/ffmpeg", "bin/ffmpeg.EXE" }, "bin/ffmpeg" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        tests::TempDir temp;
        auto const package = temp / "Microsoft" / "WinGet" / "Packages" / "Maker.FFmpeg";
        for (auto const& file : row.files)
            tests::write_script(package / file, "#!/bin/sh\n");
        EXPECT_THAT(probe_candidates("", { .path = std::nullopt, .local_app_data = temp.path().string() }),
            ElementsAre((package / row.expected).string(), "ffmpeg"));
    }
}

TEST(ProbeCandidates, TheStartLineShowsEightAndCountsTheRest)
{
    std::vector<std::string> list;
    for (int i = 1; i <= 8; ++i)
        list.push_back(fmt::format("/c{}", i));
    EXPECT_EQ(probe_start_line("  /c1 ", "/usr/bin:/bin", list),
        "[FFMPEG:PROBE] start active_path=  /c1 , path_len=13, candidates=/c1, /c2, /c3, /c4, /c5, /c6, /c7, /c8");
    list.push_back("ffmpeg");
    EXPECT_EQ(probe_start_line("", std::nullopt, list),
        "[FFMPEG:PROBE] start active_path=, path_len=0, candidates=/c1, /c2, /c3, /c4, /c5, /c6, /c7, /c8 ... (total=9)");
    EXPECT_EQ(probe_start_line("", "/bin:\xFF", { "ffmpeg" }), "[FFMPEG:PROBE] start active_path=, path_len=0, candidates=ffmpeg");
}


// The probe's own lines of a run, without the start line.
std::vector<std::string> probe_lines(tests::LogCapture const& log)
{
    std::vector<std::string> lines;
    for (auto const& line : log.lines())
        if (line.find("[FFMPEG:PROBE]") != std::string::npos && line.find("] start ") == std::string::npos)
            lines.push_back(line);
    return lines;
}

TEST(ProbeRuns, EveryOutcomeOfARun)
{
    tests::TempDir dir;
    fs::create_directories(dir / "empty");
    tests::ScopedEnv path("PATH", (dir / "empty").string());
    tests::ScopedEnv packages("LOCALAPPDATA", std::nullopt);
    std::string const bare = "WARN [FFMPEG:PROBE] candidate=ffmpeg direct exec spawn error: program not found";
    std::string const none = "WARN [FFMPEG:PROBE] no usable ffmpeg candidate";
    struct Row {
        int line;
        std::string name;
        std::optional<std::string> script; // none: nothing at the path
        std::optional<std::string> hit;
        std::vector<std::string> log; // {P} stands for the candidate's path
    };
    Row const rows[] = {
        { __LINE__, "ok", "#!/bin/sh\necho 'ffmpeg version 9.9-test Copyright'\necho second\n", "ffmpeg version 9.9-test Copyright",
            { "INFO [FFMPEG:PROBE] hit candidate={P} resolved={P} version=ffmpeg version 9.9-test Copyright" } },
        // Any first line counts, with or without the word.
        { __LINE__, "any", "#!/bin/sh\nprintf '  hello \\r\\nffmpeg version 1\\n'\n", "hello",
            { "INFO [FFMPEG:PROBE] hit candidate={P} resolved={P} version=hello" } },
        // Nothing written: given up without a line.
        { __LINE__, "silent", "#!/bin/sh\nexit 0\n", std::nullopt, { bare, none } },
        { __LINE__, "blank", "#!/bin/sh\necho '   '\necho 'ffmpeg version 1'\n", std::nullopt,
            { "WARN [FFMPEG:PROBE] candidate={P} empty version output", bare, none } },
        { __LINE__, "gbk", "#!/bin/sh\nprintf '\\n\\264\\355\\316\\363: bad\\n' >&2\nexit 1\n", std::nullopt,
            { "WARN [FFMPEG:PROBE] candidate={P} direct exec failed status=Some(1) stderr=\xE9\x94\x99\xE8\xAF\xAF: bad", bare,
                none } },
        { __LINE__, "utf16", "#!/bin/sh\nprintf '\\377\\376E\\000r\\000r\\000\\n\\000' >&2\nexit 3\n", std::nullopt,
            { "WARN [FFMPEG:PROBE] candidate={P} direct exec failed status=Some(3) stderr=Err", bare, none } },
        { __LINE__, "blank-err", "#!/bin/sh\nprintf ' \\n\\t\\n' >&2\nexit 255\n", std::nullopt,
            { "WARN [FFMPEG:PROBE] candidate={P} direct exec failed status=Some(255) stderr=", bare, none } },
        { __LINE__, "signal", "#!/bin/sh\necho dying >&2\nkill -9 $$\n", std::nullopt,
            { "WARN [FFMPEG:PROBE] candidate={P} direct exec failed status=None stderr=dying", bare, none } },
        // Killed at the time limit: a failure without a code, and the probe goes on.
        { __LINE__, "hang", "#!/bin/sh\nexec /bin/sleep 30\n", std::nullopt,
            { "WARN [FFMPEG:PROBE] candidate={P} direct exec failed status=None stderr=", bare, none } },
        // A background child ends with the candidate (its PID namespace ends with it), so it
        // holds no output open: the version the candidate printed counts.
        { __LINE__, "background", "#!/bin/sh\necho 'ffmpeg version 9.9-test'\n/bin/sleep 600 &\n", "ffmpeg version 9.9-test",
            { "INFO [FFMPEG:PROBE] hit candidate={P} resolved={P} version=ffmpeg version 9.9-test" } },
        // Without a "#!" line only a shell would run it, and no task's start is one: the probe
        // answers as the run does.
        { __LINE__, "plain", "echo 'ffmpeg version 2.0 plain'\n", std::nullopt,
            { "WARN [FFMPEG:PROBE] candidate={P} direct exec spawn error: Exec format error (os error 8)", bare, none } },
        { __LINE__, "plain-silent", "true\n", std::nullopt,
            { "WARN [FFMPEG:PROBE] candidate={P} direct exec spawn error: Exec format error (os error 8)", bare, none } },
        { __LINE__, "missing", std::nullopt, std::nullopt,
            { "WARN [FFMPEG:PROBE] candidate={P} direct exec spawn error: No such file or directory (os error 2)",
                bare, none } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const candidate = (dir / row.name / "ffmpeg").string();
        if (row.script)
            tests::write_script(candidate, *row.script);
        tests::LogCapture log;
        // Only the hanging script meets the limit; the others, the background one too (its child
        // outlives the limit unless it ends with the candidate), end long before it.
        auto const limit = row.name == "hang" ? std::chrono::milliseconds(tests::hang_limit) : std::chrono::milliseconds(tests::patience);
        auto const hit = probe_system_ffmpeg(candidate, { .run_limit = limit });
        EXPECT_EQ(hit, row.hit ? std::optional(ProbeHit { *row.hit, candidate }) : std::nullopt);
        auto expected = row.log;
        for (auto& line : expected)
            for (auto at = line.find("{P}"); at != std::string::npos; at = line.find("{P}"))
                line.replace(at, 3, candidate);
        EXPECT_THAT(probe_lines(log), ElementsAreArray(expected));
        EXPECT_EQ(log.lines().at(0), fmt::format("INFO [FFMPEG:PROBE] start active_path={0}, path_len={1}, candidates={0}, ffmpeg",
            candidate, (dir / "empty").string().size()));
    }
}

// One hanging file listed under several names (the preferred path, a link on PATH, its
// real path, the bare name) is started once: each later name of it is skipped, in this
// probe and in every later one, until the file is another (modified since).
TEST(ProbeRuns, AFileThatHungIsNotStartedAgain)
{
    struct Row {
        int line;
        std::string script; // {RUNS} stands for the file that counts the starts
    };
    Row const rows[] = {
        { __LINE__, "#!/bin/sh\necho run >> '{RUNS}'\nexec /bin/sleep 30\n" },
        // It said its version, then hung.
        { __LINE__, "#!/bin/sh\necho run >> '{RUNS}'\necho 'ffmpeg version 9.9-test'\nexec /bin/sleep 30\n" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        tests::TempDir temp;
        auto const dir = fs::canonical(temp.path());
        // The probe's sandbox lets its child write nothing but devices: it counts its starts
        // into a FIFO, which a read-only mount still passes writes through.
        auto const runs_fifo = dir / "runs";
        ASSERT_EQ(::mkfifo(runs_fifo.c_str(), 0600), 0);
        int const fifo = ::open(runs_fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fifo, 0);
        std::string counted;
        auto const runs_so_far = [&] {
            char chunk[256];
            for (ssize_t got; (got = ::read(fifo, chunk, sizeof chunk)) > 0;)
                counted.append(chunk, static_cast<std::size_t>(got));
            return counted;
        };
        struct Closed {
            int fd;
            ~Closed() { ::close(fd); }
        } const closed { fifo };
        auto const runs = runs_fifo.string();
        auto script = row.script;
        script.replace(script.find("{RUNS}"), 6, runs);
        auto const real = tests::write_script(dir / "bin" / "ffmpeg", script);
        fs::create_directories(dir / "link");
        fs::create_symlink(real, dir / "link" / "ffmpeg");
        auto const link = (dir / "link" / "ffmpeg").string();
        tests::ScopedEnv path("PATH", (dir / "link").string() + ":" + (dir / "bin").string());
        tests::ScopedEnv packages("LOCALAPPDATA", std::nullopt);
        ASSERT_THAT(probe_candidates(link, ProbeEnvironment::current()), ElementsAre(link, real.string(), "ffmpeg"));
        auto const skipped = [&](std::string const& candidate) {
            return fmt::format("WARN [FFMPEG:PROBE] candidate={} skipped: {} timed out before", candidate, real.string());
        };
        std::string const none = "WARN [FFMPEG:PROBE] no usable ffmpeg candidate";
        std::string const hung = fmt::format("WARN [FFMPEG:PROBE] candidate={} direct exec failed status=None stderr=", link);
        ProbeOptions const options { .run_limit = tests::hang_limit };
        {
            tests::LogCapture log;
            EXPECT_EQ(probe_system_ffmpeg(link, options), std::nullopt);
            EXPECT_EQ(runs_so_far(), "run\n");
            EXPECT_THAT(probe_lines(log), ElementsAre(hung, skipped(real.string()), skipped("ffmpeg"), none));
        }
        {
            // A later probe (another command, the window's own check) does not start it again.
            tests::LogCapture log;
            EXPECT_EQ(probe_system_ffmpeg(std::nullopt, options), std::nullopt);
            EXPECT_EQ(runs_so_far(), "run\n");
            EXPECT_THAT(probe_lines(log), ElementsAre(skipped(link), skipped(real.string()), skipped("ffmpeg"), none));
        }
        {
            // Modified since, it may answer now.
            fs::last_write_time(real, fs::last_write_time(real) + std::chrono::seconds(5));
            tests::LogCapture log;
            EXPECT_EQ(probe_system_ffmpeg(std::nullopt, options), std::nullopt);
            EXPECT_EQ(runs_so_far(), "run\nrun\n");
            EXPECT_THAT(probe_lines(log), ElementsAre(hung, skipped(real.string()), skipped("ffmpeg"), none));
        }
    }
}

// The program is killed while the probe waits on a candidate that hangs: neither the
// candidate nor what it started outlives it.
TEST(ProbeDeathTest, AHangingCandidateEndsWithUs)
{
    tests::run_death_tests_afresh();
    tests::DeathTestDir dir;
    auto const pid_file = dir / "candidate";
    auto const mark = "OMBRIX_TEST_MARK=" + pid_file.string();
    struct Row {
        int line;
        std::string first_line;
    };
    Row const rows[] = {
        { __LINE__, "#!/bin/sh\n" },
    };
    tests::ScopedEnv path("PATH", (dir / "bin").string());
    tests::ScopedEnv packages("LOCALAPPDATA", std::nullopt);
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        fs::remove(pid_file);
        tests::write_script(dir / "bin" / "ffmpeg",
            // Marked, to be found from outside: its own /proc shows other numbers.
            fmt::format("{0}{1} /bin/sleep 300\n", row.first_line, mark));
        EXPECT_EXIT(
            {
                std::thread([] { (void)probe_system_ffmpeg(std::nullopt); }).detach();
                // The shell and its sleep.
                auto const group = tests::group_of_marked(mark, tests::patience);
                if (!tests::group_reaches(group, 2, tests::patience))
                    std::_Exit(1);
                tests::write_pid_file(pid_file, group);
                std::raise(SIGKILL);
            },
            testing::KilledBySignal(SIGKILL), "");
        if (dir.in_child())
            continue;
        pid_t const candidate = tests::wait_for_pid_file(pid_file, 0s);
        ASSERT_GT(candidate, 0);
        auto const killed = std::chrono::steady_clock::now();
        EXPECT_TRUE(tests::group_reaches(candidate, 0, tests::patience)) << testing::PrintToString(tests::living_in_group(candidate));
        RecordProperty(fmt::format("candidate_gone_ms_line_{}", row.line),
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count()));
        for (pid_t const left : tests::living_in_group(candidate))
            ::kill(left, SIGKILL);
    }
}

TEST(ProbeRuns, DebiansFfmpegAnswersThroughALinkOnPath)
{
    if (!fs::exists("/usr/bin/ffmpeg"))
        GTEST_SKIP() << "Debian's ffmpeg is not installed";
    tests::TempDir temp;
    auto const dir = fs::canonical(temp.path());
    fs::create_directories(dir / "bin");
    fs::create_symlink("/usr/bin/ffmpeg", dir / "bin" / "ffmpeg");
    tests::ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin");
    tests::ScopedEnv packages("LOCALAPPDATA", std::nullopt);
    // A preferred path that does not answer only comes first.
    tests::write_script(dir / "silent", "#!/bin/sh\n");
    EXPECT_THAT(probe_candidates((dir / "silent").string(), ProbeEnvironment::current()),
        ElementsAre((dir / "silent").string(), (dir / "bin" / "ffmpeg").string(), "/usr/bin/ffmpeg", "ffmpeg"));

    tests::LogCapture log;
    auto const hit = probe_system_ffmpeg((dir / "silent").string());
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->path, (dir / "bin" / "ffmpeg").string());
    EXPECT_THAT(hit->version_line, testing::StartsWith("ffmpeg version "));
    EXPECT_THAT(hit->version_line, testing::StartsWith("ffmpeg version " + parse_ffmpeg_version_token(hit->version_line) + " "));
    EXPECT_THAT(probe_lines(log), ElementsAre(fmt::format("INFO [FFMPEG:PROBE] hit candidate={0} resolved={0} version={1}",
                                      hit->path, hit->version_line)));
}

}
}
