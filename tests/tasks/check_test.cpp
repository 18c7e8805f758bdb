#include "platform/sandbox.hpp"
#include "src/task/check.hpp"
#include "src/task/outcome.hpp"
#include "src/task/runner.hpp"
#include "tests/support/temp_dir.hpp"

#include <fmt/format.h>
#include <fstream>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

namespace {

using namespace ombrix;

// One file of a task, as the resolve step gives it.
task::File named(std::string text, std::filesystem::path const& path, task::Access access, bool clock = false)
{
    auto file = task::resolve_file(std::move(text), path, access, "test");
    file.clock = clock;
    return file;
}

// A task that reads input (when given) and writes output, beside one running task writing running.
std::string refusal(task::Files files, std::string const& running, std::filesystem::path const& dir, task::OwnFiles const& own = {})
{
    task::Files other;
    if (!running.empty())
        other.files.push_back(named(running, dir / running, task::Access::write));
    auto const result = task::check(std::move(files), own, { &other });
    return result ? std::string() : result.error().message;
}

// A pattern output ("seg%d.mp4", "img%03d.png") is compared as every name it can make, with
// the inputs, the program's files and what running tasks write; so is a pattern input.
TEST(Check, APatternIsEveryNameItMakes)
{
    tests::TempDir dir;
    auto const at = [&](std::string name) { return (dir / name).string(); };
    std::filesystem::create_directories(dir / "seq");
    for (auto name : { "seg0.mp4", "shot1.png", "img007.png", "img1234.png", "img0123.png", "seq/img-001.jpeg", "100%.mp4" })
        std::ofstream(dir / name) << "x";
    struct Row {
        int line;
        std::string input, output, running;
        bool refused;
    };
    Row const rows[] = {
        { __LINE__, "seg0.mp4", "seg%d.mp4", "", true },
        { __LINE__, "shot1.png", "shot%d.png", "", true },
        { __LINE__, "img007.png", "img%03d.png", "", true },
        { __LINE__, "img007.png", "img%3d.png", "", true },
        { __LINE__, "img1234.png", "img%03d.png", "", true },
        // "%d" prints no leading zero; a number wider than the field has none either.
        { __LINE__, "img007.png", "img%d.png", "", false },
        { __LINE__, "img0123.png", "img%03d.png", "", false },
        { __LINE__, "img007.png", "img%04d.png", "", false },
        { __LINE__, "seg0.mp4", "seg%d.mkv", "", false },
        // "%%" is a "%"; a "%" that starts no field is itself.
        { __LINE__, "100%.mp4", "%d%%.mp4", "", true },
        { __LINE__, "100%.mp4", "1%d.mp4", "", false },
        // An image sequence read and written: the same files by another spelling.
        { __LINE__, "seq/img-%03d.jpeg", "seq/./img-%03d.jpeg", "", true },
        { __LINE__, "seq/img-%03d.jpeg", "seq/img-001.jpeg", "", true },
        { __LINE__, "seq/img-%03d.jpeg", "seq/img-%d.jpeg", "", true },
        { __LINE__, "seq/img-%03d.jpeg", "seq/img-002.jpeg", "", false },
        { __LINE__, "seq/img-%03d.jpeg", "seq/other-%03d.jpeg", "", false },
        // Running outputs, patterns on either side.
        { __LINE__, "", "part%03d.wav", "part007.wav", true },
        { __LINE__, "", "part007.wav", "part%03d.wav", true },
        { __LINE__, "", "part%d.wav", "part%03d.wav", true },
        { __LINE__, "", "part%05d.wav", "part%03d.wav", true },
        { __LINE__, "", "a%d-%d.wav", "a1-%02d.wav", true },
        { __LINE__, "", "part%d.wav", "part0%d.wav", false },
        { __LINE__, "", "part%d.wav", "part%dx.wav", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        task::Files files;
        if (!row.input.empty())
            files.files.push_back(named(row.input, at(row.input), task::Access::read));
        files.files.push_back(named(row.output, at(row.output), task::Access::write));
        EXPECT_EQ(!refusal(std::move(files), row.running, dir.path()).empty(), row.refused);
    }
}

// With -strftime 1 the "%" conversions are the clock's ("%Y", "%s", "%d" a day): any run of
// characters within the folder.
TEST(Check, ANameMadeByTheClockIsAnyNameItsConversionsMake)
{
    tests::TempDir dir;
    auto const at = [&](std::string name) { return (dir / name).string(); };
    std::filesystem::create_directories(dir / "a");
    for (auto name : { "2026.png", "shot-1317.png", "a/b.png", "100%.png", "day07.png" })
        std::ofstream(dir / name) << "x";
    struct Row {
        int line;
        std::string input, output, running;
        bool clock, refused;
    };
    Row const rows[] = {
        { __LINE__, "2026.png", "%Y.png", "", true, true },
        { __LINE__, "2026.png", "%Y.png", "", false, false },
        { __LINE__, "shot-1317.png", "shot-%H%M.png", "", true, true },
        { __LINE__, "shot-1317.png", "shot-%-H%EM.png", "", true, true },
        { __LINE__, "shot-1317.png", "shot-%H%M.jpg", "", true, false },
        { __LINE__, "a/b.png", "%Y.png", "", true, false },
        { __LINE__, "100%.png", "%Y%%.png", "", true, true },
        // "%d" is the day, not a frame number.
        { __LINE__, "day07.png", "day%d.png", "", true, true },
        { __LINE__, "day07.png", "day%d.png", "", false, false },
        { __LINE__, "", "%s.ts", "1700000000.ts", true, true },
        { __LINE__, "", "%s.ts", "seg%03d.ts", true, true },
        { __LINE__, "", "%s.ts", "a/1.ts", true, false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        task::Files files;
        if (!row.input.empty())
            files.files.push_back(named(row.input, at(row.input), task::Access::read));
        files.files.push_back(named(row.output, at(row.output), task::Access::write, row.clock));
        EXPECT_EQ(!refusal(std::move(files), row.running, dir.path()).empty(), row.refused);
    }
}

TEST(Check, APatternIsCheckedAgainstTheProgramsFilesAndFolders)
{
    tests::TempDir dir;
    std::filesystem::create_directories(dir / "data" / "models");
    std::ofstream(dir / "data" / "ombrix1.db") << "db";
    task::OwnFiles const own { .files = { dir / "data" / "ombrix1.db" }, .folders = { dir / "data" / "models" } };
    auto const check = [&](std::string output) {
        task::Files files;
        files.files.push_back(named(output, dir / output, task::Access::write));
        return refusal(std::move(files), "", dir.path(), own);
    };
    EXPECT_EQ(check("data/ombrix%d.db"),
        "the output data/ombrix%d.db is the program's own file " + (dir / "data" / "ombrix1.db").string() + ": it would be overwritten");
    EXPECT_THAT(check("data/models/m%03d.bin"), ::testing::HasSubstr("is inside the program's own folder"));
    EXPECT_THAT(check("data/models%d/m.bin"), ::testing::IsEmpty());
    EXPECT_THAT(check("data/ombrix%d.wav"), ::testing::IsEmpty());
}


// The folders a task may write in, and what they held before it: kept read-only (files and
// folders), compared after the run (links, FIFOs; every entry where no sandbox can be made),
// or left to it (what it writes, a pattern's names, the folders on the way to them).
TEST(Check, OldEntriesOfTheWrittenFoldersAreKeptOrWatchedAndWhatTheTaskWritesIsLeftToIt)
{
    tests::TempDir dir;
    auto const root = std::filesystem::canonical(dir.path());
    auto const work = root / "work";
    for (auto folder : { "work/out/deeper", "work/frames", "work/old-folder", "logs", "data" })
        std::filesystem::create_directories(root / folder);
    for (auto name : { "work/in.wav", "work/old.txt", "work/out/a.mp4", "work/out/deeper/x", "work/frames/seg1.ts", "work/frames/other.txt",
             "work/old-folder/f", "logs/x", "logs/kept.log", "far.db" })
        std::ofstream(root / name) << "x";
    std::filesystem::create_symlink(root / "far.db", work / "link.db");
    ASSERT_EQ(::mkfifo((work / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directories(work / "instance");
    std::ofstream(work / "instance" / "sock") << "x";

    auto const plan_for = [&](std::vector<task::Files const*> const& running = {}) {
        task::Files files { .cwd = work.string() };
        files.files.push_back(named("in.wav", work / "in.wav", task::Access::read));
        files.files.push_back(named("out/a.mp4", work / "out" / "a.mp4", task::Access::write));
        files.files.push_back(named("frames/seg%d.ts", work / "frames" / "seg%d.ts", task::Access::write));
        files.files.push_back(named("new/b.mp4", work / "new" / "b.mp4", task::Access::write));
        files.files.push_back(named("../logs/x", root / "logs" / "x", task::Access::may_write));
        task::OwnFiles const own { .files = { root / "far.db" }, .folders = { root / "data" }, .hidden = { work / "instance" } };
        return task::check(std::move(files), own, running);
    };
    auto const plan = plan_for();
    ASSERT_TRUE(plan) << plan.error().message;
    // A missing folder is written in as the nearest folder above it.
    EXPECT_THAT(plan->writable, ::testing::UnorderedElementsAre(work, work / "out", work / "frames", root / "logs"));
    EXPECT_THAT(plan->read_only, ::testing::ElementsAre(work / "in.wav"));
    EXPECT_THAT(plan->kept,
        ::testing::UnorderedElementsAre(work / "in.wav", work / "old.txt", work / "old-folder", work / "out" / "deeper", work / "frames" / "other.txt",
            root / "logs" / "kept.log"));
    std::vector<std::filesystem::path> watched;
    for (auto const& entry : plan->watched)
        watched.push_back(entry.path);
    EXPECT_THAT(watched, ::testing::UnorderedElementsAre(work / "link.db", work / "fifo"));
    auto const link = std::ranges::find(plan->watched, work / "link.db", &task::OldEntry::path);
    ASSERT_NE(link, plan->watched.end());
    ASSERT_TRUE(link->target.has_value());
    struct stat target {};
    ASSERT_EQ(::stat((root / "far.db").c_str(), &target), 0);
    EXPECT_EQ(link->target->st_ino, target.st_ino);

    // Without namespaces nothing is bound: every old entry is compared.
    auto const refusing = root / "no-namespaces";
    std::ofstream(refusing) << "#!/bin/sh\nexit 1\n";
    std::filesystem::permissions(refusing, std::filesystem::perms::owner_all);
    platform::sandbox::testing::use_tool(refusing);
    auto const unbound = plan_for();
    platform::sandbox::testing::reset();
    ASSERT_TRUE(unbound) << unbound.error().message;
    EXPECT_THAT(unbound->kept, ::testing::IsEmpty());
    // A folder compared has its entries compared too: a write inside it leaves its own mtime.
    std::vector<std::filesystem::path> compared;
    for (auto const& entry : unbound->watched)
        compared.push_back(entry.path);
    auto expected = plan->kept;
    expected.insert(expected.end(), watched.begin(), watched.end());
    expected.insert(expected.end(), { work / "old-folder" / "f", work / "out" / "deeper" / "x" });
    EXPECT_THAT(compared, ::testing::UnorderedElementsAreArray(expected));

    // What a running task writes changes under its hands: never compared.
    task::Files theirs;
    theirs.files.push_back(named("old.txt", work / "old.txt", task::Access::write));
    theirs.files.push_back(named("old-folder/f", work / "old-folder" / "f", task::Access::write));
    platform::sandbox::testing::use_tool(refusing);
    auto const beside = plan_for({ &theirs });
    platform::sandbox::testing::reset();
    ASSERT_TRUE(beside) << beside.error().message;
    std::erase(expected, work / "old.txt");
    std::erase(expected, work / "old-folder" / "f");
    compared.clear();
    for (auto const& entry : beside->watched)
        compared.push_back(entry.path);
    EXPECT_THAT(compared, ::testing::UnorderedElementsAreArray(expected));
}

// What lies past the walk's reach would be neither kept nor compared: such a task is refused.
TEST(Check, FoldersTooFullToKeepRefuseTheTask)
{
    tests::TempDir dir;
    auto const work = std::filesystem::canonical(dir.path());
    // Named as a running task's pattern may name it.
    std::filesystem::create_directories(work / "crowd1");
    for (int i = 0; i <= 200'000; ++i)
        if (int const fd = ::open((work / "crowd1" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600); fd >= 0)
            ::close(fd);
    auto const refusing = work / "no-namespaces";
    std::ofstream(refusing) << "#!/bin/sh\nexit 1\n";
    std::filesystem::permissions(refusing, std::filesystem::perms::owner_all);
    platform::sandbox::testing::use_tool(refusing);
    auto const refusal_beside = [&](std::string const& running) {
        task::Files files { .cwd = work.string() };
        files.files.push_back(named("out.mp4", work / "out.mp4", task::Access::write));
        task::Files other;
        other.files.push_back(named(running, work / running, task::Access::write));
        // Walked in the check, and walked before it as a start does, with no running task known.
        auto walked = task::old_entries(files, {});
        auto const before = task::check(files, {}, { &other }, std::move(walked));
        auto const plan = task::check(std::move(files), {}, { &other });
        auto message = plan ? std::string() : plan.error().message;
        EXPECT_EQ(before ? std::string() : before.error().message, message) << running;
        return message;
    };
    EXPECT_EQ(refusal_beside("other.mp4"),
        "the folders this task writes in hold more than 200000 files and folders, too many to keep as they are: choose an output folder of its own");
    // A refusal by name comes first, though the walk is made before it.
    EXPECT_EQ(refusal_beside("out.mp4"), "the output out.mp4 is being written by another running task");
    // A folder a running task writes is left to it, its tree not walked.
    EXPECT_EQ(refusal_beside("crowd%d"), "");
    platform::sandbox::testing::reset();
}


// A start walks its folders before its claim. A running task that ends in between has written
// on after the walk: what it wrote was its own, and the start must not be failed for it.
TEST(Check, ATaskEndingBetweenAStartsWalkAndItsClaimLeavesItsWritesToIt)
{
    tests::TempDir dir;
    auto const work = std::filesystem::canonical(dir.path());
    auto const refusing = work / "no-namespaces";
    std::ofstream(refusing) << "#!/bin/sh\nexit 1\n";
    std::filesystem::permissions(refusing, std::filesystem::perms::owner_all);
    // Without namespaces every old entry is compared, so nothing is bound in its place.
    platform::sandbox::testing::use_tool(refusing);
    auto const writing = [&](std::string const& name) {
        task::Files files { .cwd = work.string() };
        files.files.push_back(named(name, work / name, task::Access::write));
        return files;
    };
    // Whether the other task claimed before the start's walk, or between its walk and its claim.
    for (bool const claimed_before : { true, false }) {
        SCOPED_TRACE(claimed_before ? "claimed before the walk" : "claimed after the walk");
        std::ofstream(work / "theirs.wav") << "old";
        task::RunningTasks running;
        auto const claim = [&](std::string const& id, task::Files files, Result<task::OldEntries> walked, std::uint64_t ended) {
            running.insert(id, "ffmpeg");
            return running.claim(id, std::move(files), {}, std::move(walked), ended);
        };
        auto const theirs = [&] {
            auto files = writing("theirs.wav");
            auto walked = task::old_entries(files, {});
            ASSERT_TRUE(claim("theirs", std::move(files), std::move(walked), running.ended()));
        };
        if (claimed_before)
            theirs();
        auto const ended = running.ended();
        auto files = writing("mine.wav");
        auto walked = task::old_entries(files, {});
        if (!claimed_before)
            theirs();
        std::ofstream(work / "theirs.wav") << "written at its end";
        running.remove("theirs");
        auto const plan = claim("mine", std::move(files), std::move(walked), ended);
        ASSERT_TRUE(plan) << plan.error().message;
        EXPECT_EQ(task::Outcome(*plan).changed_old_entry(running.written_since("mine")), std::nullopt);
        // It ended before the claim: from then on its file is an old one like any other.
        std::ofstream(work / "theirs.wav") << "changed in the run, and longer";
        EXPECT_THAT(task::Outcome(*plan).changed_old_entry(running.written_since("mine")), ::testing::Optional(::testing::HasSubstr("theirs.wav was there before the task and was changed")));
        running.remove("mine");
    }
    platform::sandbox::testing::reset();
}

}
