// A build is trusted only once it has answered: through the page's commands, against the
// loopback stand-in's catalogue, builds whose bytes pass and that cannot start here are
// refused at download with the machine's own words and leave nothing behind, while answering
// builds of each kind install, activate, become current and run a task.

#include "src/storage/ffmpeg_store.hpp"
#include "src/storage/ffmpeg_versions.hpp"
#include "src/storage/media_queue.hpp"
#include "src/storage/task_history.hpp"
#include "src/task/runner.hpp"
#include "tests/support/archive_fixtures.hpp"
#include "tests/support/built_programs.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/download_fixture.hpp"
#include "tests/support/private_mounts.hpp"
#include "tests/support/stand_in_server.hpp"
#include "tests/support/task_storage.hpp"

#include <cerrno>
#include <cstring>
#include <gmock/gmock.h>
#include <map>
#include <gtest/gtest.h>
#include <sys/mount.h>

namespace ombrix::tests {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class Trust : public DownloadFixture {
protected:
    Trust()
        : DownloadFixture("ffmpeg-download-progress")
    {
    }
    static void SetUpTestSuite() { s_server = StandInServer::start(); }
    static void TearDownTestSuite() { s_server.reset(); }
    void SetUp() override
    {
        DownloadFixture::SetUp();
        if (HasFatalFailure())
            return;
        s_server->reset();
        ::setenv("OMBRIX_FFMPEG_SOURCES_URL", s_server->url("/api/app/ffmpeg/versions").c_str(), 1);
        ASSERT_TRUE(storage::init_ffmpeg_versions(*m_pool, [] { return std::int64_t(1); }));
        ASSERT_TRUE(storage::init_media_queue(*m_pool, [] { return std::int64_t(1); }));
        ASSERT_TRUE(storage::init_task_history(*m_pool));
    }
    void TearDown() override
    {
        ::unsetenv("OMBRIX_FFMPEG_SOURCES_URL");
        DownloadFixture::TearDown();
    }

    Answer call(std::string name, Json args = Json::object()) { return call_command(std::move(name), std::move(args), m_app); }

    // The catalogue offers one tar.xz per build, each holding b/ffmpeg: the row key of each,
    // by version.
    std::map<std::string, std::string> offer(
        std::vector<std::pair<std::string, std::string>> const& builds, std::vector<ArchiveEntry> const& beside = {})
    {
        Json files = Json::object();
        Json rows = Json::array();
        for (auto const& [version, bytes] : builds) {
            auto const name = "ffmpeg-" + version + "-linux64.tar.xz";
            auto const path = m_dir / name;
            std::vector<ArchiveEntry> entries { { .name = "b/", .kind = ArchiveEntry::folder, .mode = 0755 },
                { .name = "b/ffmpeg", .data = bytes, .mode = 0755 } };
            entries.insert(entries.end(), beside.begin(), beside.end());
            write_archive(path, "pax", "xz", entries);
            files[name] = path.string();
            rows.push_back({ { "source", "stand-in" }, { "os", "linux" }, { "version", version }, { "publishedAt", "2026-06-01" },
                { "arch", "x86_64" }, { "downloadUrl", s_server->url("/builds/" + name) } });
        }
        s_server->control("packages", { { "files", files } });
        s_server->control("catalogue", { { "versions", { { "rows", rows } } } });
        auto const refreshed = call("refresh_ffmpeg_versions");
        EXPECT_TRUE(refreshed.ok) << refreshed.payload;
        std::map<std::string, std::string> keys;
        for (auto const& [version, bytes] : builds) {
            auto query = m_pool->query("SELECT row_key FROM ffmpeg_versions WHERE version = ?1", version);
            auto found = query->fetch_all([](storage::Row const& row) { return std::string(row.text(0)); });
            EXPECT_EQ(found->size(), 1u) << version;
            if (!found->empty())
                keys[version] = found->front();
        }
        return keys;
    }

    // "state installed active"
    std::string row_state(std::string const& key)
    {
        auto const row = storage::get_ffmpeg_version(*m_pool, key).value();
        return row ? fmt::format("{} {} {}", row->download_state, int(row->installed), int(row->is_active)) : "none";
    }

    std::vector<std::string> files_below(fs::path const& folder)
    {
        std::vector<std::string> found;
        std::error_code error;
        for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            if (!it->is_directory())
                found.push_back(it->path().lexically_relative(folder).string());
        return found;
    }

    // A conversion of a generated clip with the executable, run as the page's Run runs one.
    Json run_task_with(std::string const& executable, std::string const& id)
    {
        auto const work = m_dir / "work";
        fs::create_directories(work);
        auto const out = work / (id + ".mkv");
        auto recorder = std::make_shared<Recorder>();
        framework::Runtime::global().block_on(task::run_task(framework::AppHandle(recorder),
            { .task_id = id, .task_type = "ffmpeg", .command = executable,
                .args = { "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=0.2:size=32x24:rate=10", "-y",
                    out.filename().string() },
                .output_path = out.string() }));
        EXPECT_TRUE(fs::exists(out)) << id;
        Json ended;
        for (auto const& emitted : recorder->of_task(id))
            if (emitted.event == "media_task_event")
                ended = emitted.json();
        return ended;
    }

    static inline std::unique_ptr<StandInServer> s_server;
};

TEST_F(Trust, BuildsThatCannotStartHereAreRefusedAtDownloadWithTheMachinesWords)
{
    struct Row {
        int line;
        std::string version;
        std::string bytes;
        std::string words;
    };
    Row const rows[] = {
        { __LINE__, "9.1", needs_missing_library(m_dir / "built"),
            "did not answer -version (exit code: 127): " },
        { __LINE__, "9.2", asks_newer_c_library(m_dir / "built"), "did not answer -version (exit code: 1): " },
        { __LINE__, "9.3", "#!/usr/bin/env no-such-interpreter\n", "did not answer -version (exit code: 127): /usr/bin/env: " },
        { __LINE__, "9.31", needs_newer_library_symbol(m_dir / "built"), "did not answer -version (exit code: 127): " },
    };
    std::string const said[] = {
        "error while loading shared libraries: libgone.so.1: cannot open shared object file: No such file or directory",
        "version `GLIBC_2.99' not found",
        "no-such-interpreter",
        "undefined symbol: newer_count",
    };
    std::vector<std::pair<std::string, std::string>> builds;
    for (auto const& row : rows)
        builds.emplace_back(row.version, row.bytes);
    auto const keys = offer(builds);
    int i = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const& key = keys.at(row.version);
        auto const downloaded = call("download_ffmpeg_version", { { "rowKey", key } });
        EXPECT_FALSE(downloaded.ok) << downloaded.payload;
        EXPECT_THAT(downloaded.payload, StartsWith("the build does not run here: b/ffmpeg " + row.words));
        EXPECT_THAT(downloaded.payload, HasSubstr(said[i++]));
        EXPECT_EQ(row_state(key), "failed 0 0");
        EXPECT_EQ(files_below(data_folder() / "ffmpeg"), std::vector<std::string> {});
        auto const activated = call("activate_ffmpeg_version", { { "rowKey", key } });
        EXPECT_FALSE(activated.ok);
        auto const current = call("get_current_ffmpeg_version");
        ASSERT_TRUE(current.ok) << current.payload;
        EXPECT_EQ(Json::parse(current.payload)["version"], "unknown");
    }
}

// A static build, a PIE and a script with its interpreter are installed, activated, current
// (the version beside the very file that answered) and run a task.
TEST_F(Trust, AnsweringBuildsOfEachKindInstallActivateAreCurrentAndRun)
{
    auto const keys = offer({ { "9.4", answering_program(m_dir / "built", "static", { "-static" }) },
        { "9.5", system_ffmpeg_bytes() }, { "9.6", "#!/bin/sh\nexec /usr/bin/ffmpeg \"$@\"\n" } });
    for (auto const& [version, key] : keys) {
        SCOPED_TRACE(version);
        auto const downloaded = call("download_ffmpeg_version", { { "rowKey", key } });
        ASSERT_TRUE(downloaded.ok) << downloaded.payload;
        auto const executable = Json::parse(downloaded.payload).get<std::string>();
        EXPECT_THAT(executable, ::testing::EndsWith("/b/ffmpeg"));
        EXPECT_EQ(row_state(key), "downloaded 1 0");
        ASSERT_TRUE(call("activate_ffmpeg_version", { { "rowKey", key } }).ok);
        auto const current = call("get_current_ffmpeg_version");
        ASSERT_TRUE(current.ok) << current.payload;
        auto const info = Json::parse(current.payload);
        EXPECT_EQ(info["version"], version);
        EXPECT_EQ(info["executablePath"], executable);
        EXPECT_THAT(info["displayVersion"].get<std::string>(), StartsWith("ffmpeg version"));
        auto const ended = run_task_with(executable, "run-" + version);
        EXPECT_EQ(ended["event_type"], "complete") << ended.dump();
    }
}

// A build of the shared kind: b/ffmpeg finds its library in the archive's own b/lib
// ($ORIGIN), as the install's start and a task's start both see it.
TEST_F(Trust, ASharedBuildAnswersAndRunsWithTheLibraryBesideIt)
{
    auto const built = m_dir / "built";
    fs::create_directories(built / "lib");
    write_bytes(built / "gone.c", "int gone(void) { return 0; }\n");
    auto const made = platform::run_to_completion({ .program = "gcc",
        .args = { "-shared", "-fPIC", "-Wl,-soname,libgone.so.1", "-o", (built / "lib/libgone.so.1").string(), (built / "gone.c").string() } });
    ASSERT_TRUE(made && made->status.success());
    auto const program = compile(built, "shared", answering_source,
        { "-DUSE_GONE=gone()", (built / "lib/libgone.so.1").string(), "-Wl,-rpath,$ORIGIN/lib" });
    auto const keys = offer({ { "9.9", program } },
        { { .name = "b/lib/", .kind = ArchiveEntry::folder, .mode = 0755 },
            { .name = "b/lib/libgone.so.1", .data = read_bytes(built / "lib/libgone.so.1"), .mode = 0755 } });
    auto const downloaded = call("download_ffmpeg_version", { { "rowKey", keys.at("9.9") } });
    ASSERT_TRUE(downloaded.ok) << downloaded.payload;
    ASSERT_TRUE(call("activate_ffmpeg_version", { { "rowKey", keys.at("9.9") } }).ok);
    auto const executable = Json::parse(downloaded.payload).get<std::string>();
    EXPECT_EQ(run_task_with(executable, "run-shared")["event_type"], "complete");
}

// The row holds the build's path as text: below a data folder whose name is not UTF-8, the
// build that answered is refused rather than recorded under a name of no file; a blank in the
// name is only a blank, and that build installs, activates and runs.
TEST_F(Trust, TheRowNamesTheVeryFileThatAnswered)
{
    struct Case {
        int line;
        std::string folder;
        bool installs;
    } const cases[] = { { __LINE__, "caf\xe9 data", false }, { __LINE__, "my data", true } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        ::setenv("XDG_DATA_HOME", (m_dir / c.folder).c_str(), 1);
        auto const keys = offer({ { "9.11", system_ffmpeg_bytes() } });
        auto const downloaded = call("download_ffmpeg_version", { { "rowKey", keys.at("9.11") } });
        ASSERT_EQ(downloaded.ok, c.installs) << downloaded.payload;
        if (!c.installs) {
            EXPECT_THAT(downloaded.payload, HasSubstr("is not UTF-8 text, so no row can name it"));
            EXPECT_EQ(row_state(keys.at("9.11")), "failed 0 0");
            EXPECT_EQ(files_below(m_dir / c.folder / "ombrix" / "ffmpeg"), std::vector<std::string> {});
            continue;
        }
        auto const executable = Json::parse(downloaded.payload).get<std::string>();
        EXPECT_THAT(executable, HasSubstr("/my data/"));
        ASSERT_TRUE(call("activate_ffmpeg_version", { { "rowKey", keys.at("9.11") } }).ok);
        EXPECT_EQ(Json::parse(call("get_current_ffmpeg_version").payload)["executablePath"], executable);
        EXPECT_EQ(run_task_with(executable, "run-blank")["event_type"], "complete");
    }
}

// The active build's file stops answering (replaced, its library removed): Debian's FFmpeg
// on the search path answers, yet the current one stays the active build's file, which Run
// starts, with the row's version: never the row's version beside another executable.
TEST_F(Trust, AnActiveBuildThatStopsAnsweringIsNeverShownBesideAnotherExecutable)
{
    if (!fs::exists("/usr/bin/ffmpeg"))
        GTEST_SKIP() << "Debian's ffmpeg is not installed";
    auto const keys = offer({ { "9.7", "#!/bin/sh\necho 'ffmpeg version 9.7-script'\n" } });
    auto const downloaded = call("download_ffmpeg_version", { { "rowKey", keys.at("9.7") } });
    ASSERT_TRUE(downloaded.ok) << downloaded.payload;
    ASSERT_TRUE(call("activate_ffmpeg_version", { { "rowKey", keys.at("9.7") } }).ok);
    auto const executable = Json::parse(downloaded.payload).get<std::string>();
    EXPECT_EQ(Json::parse(call("get_current_ffmpeg_version").payload)["displayVersion"], "ffmpeg version 9.7-script");
    write_bytes(executable, "#!/bin/sh\nexit 1\n");
    auto const current = Json::parse(call("get_current_ffmpeg_version").payload);
    EXPECT_EQ(current, Json({ { "version", "9.7" }, { "displayVersion", "9.7 (stand-in)" }, { "executablePath", executable } }));
}

// Debian's own ffmpeg, with the data folder on a mount that allows no exec: its bytes pass,
// its start is refused by the kernel, and so is its download.
TEST_F(Trust, ABuildOnANoexecDataFolderIsRefusedAtDownload)
{
    if (!can_mount())
        GTEST_SKIP() << "mounting takes root";
    if (!in_private_mounts())
        return;
    auto const data = m_dir / "data";
    fs::create_directories(data);
    ASSERT_EQ(::mount("ombrix-noexec", data.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "size=64m,mode=0700"), 0)
        << std::strerror(errno);
    auto const keys = offer({ { "9.8", system_ffmpeg_bytes() } });
    auto const downloaded = call("download_ffmpeg_version", { { "rowKey", keys.at("9.8") } });
    EXPECT_FALSE(downloaded.ok);
    EXPECT_EQ(downloaded.payload, "the build does not run here: b/ffmpeg does not start here: Permission denied (os error 13)");
    EXPECT_EQ(row_state(keys.at("9.8")), "failed 0 0");
    EXPECT_EQ(files_below(data_folder() / "ffmpeg"), std::vector<std::string> {});
    EXPECT_FALSE(call("activate_ffmpeg_version", { { "rowKey", keys.at("9.8") } }).ok);
    ::umount2(data.c_str(), MNT_DETACH);
}

}
}
