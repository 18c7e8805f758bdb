// What a sandboxed child may change: only the folders it is given, and there nothing it is
// told to keep, with no capability left to undo it.

#include "platform/process.hpp"
#include "platform/sandbox.hpp"
#include "tests/support/files.hpp"
#include "tests/support/ordinary_user.hpp"
#include "tests/support/temp_dir.hpp"

#include <atomic>
#include <dirent.h>
#include <fmt/format.h>
#include <fstream>
#include <memory>
#include <gmock/gmock.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using namespace ombrix;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(SandboxArguments, RootReadOnlyDevicesUsableEachWrittenFolderOnceHiddenCovered)
{
    tests::TempDir dir;
    auto const root = fs::canonical(dir.path());
    fs::create_directories(root / "out" / "sub");
    fs::create_directories(root / "instance");
    auto const out = (root / "out").string();
    auto const instance = (root / "instance").string();
    // A folder inside another is writable with it; a missing one is the nearest folder above.
    auto const words = platform::sandbox::arguments({ root / "out" / "sub", root / "out", root / "out" / "new" / "deeper" }, { root / "instance", root / "gone" });
    EXPECT_THAT(words,
        ElementsAre("--ro-bind", "/", "/", "--bind", out, out, "--dev-bind", "/dev", "/dev", "--proc", "/proc", "--ro-bind", "/dev/shm", "/dev/shm", "--tmpfs",
            instance, "--remount-ro", instance, "--cap-add", "CAP_SYS_ADMIN", "--cap-add", "CAP_SETPCAP", "--unshare-pid", "--unshare-ipc", "--die-with-parent"));
    EXPECT_EQ(platform::sandbox::writable_folder(root / "out" / "new" / "deeper"), root / "out");
    // The machine's shared memory is a folder as any other, bound over the child's own.
    auto const shared = platform::sandbox::arguments({ "/dev/shm/ombrix-missing-folder/x", root / "out" }, {});
    EXPECT_THAT(shared,
        ElementsAre("--ro-bind", "/", "/", "--bind", out, out, "--dev-bind", "/dev", "/dev", "--proc", "/proc", "--ro-bind", "/dev/shm", "/dev/shm", "--bind",
            "/dev/shm", "/dev/shm", "--cap-add", "CAP_SYS_ADMIN", "--cap-add", "CAP_SETPCAP", "--unshare-pid", "--unshare-ipc", "--die-with-parent"));
}

class SandboxedChild : public ::testing::Test {
protected:
    void SetUp() override
    {
        tests::also_as_ordinary_user();
        if (auto why = platform::sandbox::unavailable())
            GTEST_SKIP() << "no sandbox can be made here: " << *why;
        m_root = fs::canonical(m_dir.path());
        fs::create_directories(m_root / "out" / "sub");
        fs::create_directories(m_root / "elsewhere");
        for (auto const* name : { "out/old", "out/sub/deep", "out/mine", "elsewhere/file" })
            tests::write_bytes(m_root / name, "before");
    }

    Result<platform::Output> run(std::string const& script, std::vector<fs::path> kept, std::vector<std::string> more = {})
    {
        std::vector<std::string> args { "-c", script, m_root.string() };
        args.insert(args.end(), more.begin(), more.end());
        return platform::run_to_completion({ .program = "/bin/sh",
            .args = std::move(args),
            .cwd = (m_root / "out").string(),
            .lifetime = platform::SpawnOptions::Lifetime::tied,
            .sandbox = platform::SpawnOptions::Sandbox { .writable = { m_root / "out" }, .kept = std::move(kept) } });
    }

    tests::TempDir m_dir;
    fs::path m_root;
};

// Each step prints its name and whether the kernel let it through.
TEST_F(SandboxedChild, WritesOnlyNewAndAskedFilesInItsFolderAndHasNoCapabilityLeft)
{
    auto const script = R"sh(
root=$0 segment=$1 ipc=$2 mounted=$3; export root segment ipc mounted
try() { name=$1; shift; if ( "$@" ) 2>/dev/null; then echo "$name yes"; else echo "$name no"; fi; }
try new sh -c 'echo x > new'
try mine sh -c 'echo x > mine'
try old sh -c 'echo x > old'
try old-removed rm -f old
try old-renamed mv old old2
try deep sh -c 'echo x > sub/deep'
try in-sub sh -c 'echo x > sub/more'
try sub-removed rm -rf sub
try elsewhere sh -c 'echo x > "$root/elsewhere/file"'
try elsewhere-new sh -c 'echo x > "$root/elsewhere/new"'
try tmp sh -c 'echo x > /tmp/ombrix-sandbox-test-$$'
try null sh -c 'echo x > /dev/null'
try shm-read sh -c '[ "$(cat "$segment")" = before ]'
try shm sh -c 'echo x > "$segment"'
try shm-new sh -c 'echo x > "$segment-new"'
try dev-new sh -c 'echo x > "/dev/$(basename "$segment")"'
try dev-mount sh -c 'echo x > "$mounted/new"'
try tty sh -c 'exec 3<>/dev/ptmx'
try ipc-removed ipcrm -m "$ipc"
grep -E '^Cap(Eff|Prm|Bnd|Amb):' /proc/self/status
)sh";
    // Another program's segment in the machine's shared memory: read, never written.
    auto const segment = fs::path("/dev/shm") / ("ombrix-sandbox-test-" + m_root.filename().string());
    tests::write_bytes(segment, "before");
    struct Gone {
        fs::path path;
        ~Gone()
        {
            std::error_code ignored;
            fs::remove(path, ignored);
            fs::remove("/dev" / path.filename(), ignored);
        }
    } const gone { segment };
    // A mount of the machine's below /dev, as message queues and huge pages are, where this
    // test may make one; and one of the machine's System V segments.
    auto const mounted = "/dev" / fs::path(segment.filename().string() + "-mount");
    struct Unmounted {
        fs::path path;
        ~Unmounted()
        {
            ::umount2(path.c_str(), MNT_DETACH);
            ::rmdir(path.c_str());
        }
    } const unmounted { mounted };
    if (::getuid() == 0) {
        ASSERT_EQ(::mkdir(mounted.c_str(), 0755), 0);
        ASSERT_EQ(::mount("ombrix-test", mounted.c_str(), "tmpfs", 0, nullptr), 0);
    }
    int const ipc = ::shmget(IPC_PRIVATE, 64, IPC_CREAT | 0600);
    ASSERT_GE(ipc, 0);
    struct Removed {
        int id;
        ~Removed() { ::shmctl(id, IPC_RMID, nullptr); }
    } const removed { ipc };
    auto const ran = run(script, { m_root / "out" / "old", m_root / "out" / "sub" }, { segment.string(), std::to_string(ipc), mounted.string() });
    ASSERT_TRUE(ran) << ran.error().message;
    ASSERT_TRUE(ran->status.success()) << ran->err;
    EXPECT_EQ(ran->out,
        "new yes\nmine yes\nold no\nold-removed no\nold-renamed no\ndeep no\nin-sub no\nsub-removed no\nelsewhere no\nelsewhere-new no\ntmp no\n"
        "null yes\nshm-read yes\nshm no\nshm-new no\ndev-new no\ndev-mount no\ntty yes\nipc-removed no\n"
        "CapPrm:\t0000000000000000\nCapEff:\t0000000000000000\nCapBnd:\t0000000000000000\nCapAmb:\t0000000000000000\n");
    for (auto const* name : { "out/old", "out/sub/deep", "elsewhere/file" })
        EXPECT_EQ(tests::read_bytes(m_root / name), "before") << name;
    EXPECT_EQ(tests::read_bytes(segment), "before");
    EXPECT_FALSE(fs::exists("/dev" / segment.filename()));
    EXPECT_FALSE(fs::exists(mounted / "new"));
    struct shmid_ds still {};
    EXPECT_EQ(::shmctl(ipc, IPC_STAT, &still), 0);
    EXPECT_EQ(tests::read_bytes(m_root / "out" / "mine"), "x\n");
    EXPECT_TRUE(fs::exists(m_root / "out" / "new"));
    EXPECT_FALSE(fs::exists(m_root / "out" / "sub" / "more"));

    // Without a capability no bind is undone and none is made.
    if (fs::exists("/usr/bin/umount") && fs::exists("/usr/bin/mount")) {
        auto const undone = run("umount -l old 2>/dev/null || mount --bind /tmp sub 2>/dev/null || echo x > old 2>/dev/null || echo held", { m_root / "out" / "old" });
        ASSERT_TRUE(undone) << undone.error().message;
        EXPECT_EQ(undone->out, "held\n");
    }
}

// A bind the helper cannot make fails the start, naming the path; one gone since the list was
// made holds nothing and is passed over.
TEST_F(SandboxedChild, AKeptPathThatCannotBeBoundFailsTheStartByName)
{
    auto const wrong = m_root / "out" / "old" / "inside";
    auto const refused = run("echo ran", { m_root / "out" / "gone", wrong });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, fmt::format("{} cannot be kept read-only for the child: Not a directory (os error 20)", wrong.string()));
    auto const gone = run("echo ran", { m_root / "out" / "gone" });
    ASSERT_TRUE(gone) << gone.error().message;
    EXPECT_EQ(gone->out, "ran\n");
}


// The helper's process, while it is still the helper: its command line is its own path, then
// the child's words.
pid_t helper_running(std::string const& words)
{
    std::unique_ptr<DIR, int (*)(DIR*)> const processes(::opendir("/proc"), ::closedir);
    while (auto const* found = ::readdir(processes.get())) {
        std::ifstream file(fmt::format("/proc/{}/cmdline", found->d_name));
        std::string const line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (line.starts_with("/proc/self/fd/") && line.find(words) != std::string::npos)
            return std::atoi(found->d_name);
    }
    return 0;
}

std::size_t descriptors_of(pid_t pid)
{
    std::size_t count = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> const listing(::opendir(fmt::format("/proc/{}/fd", pid).c_str()), ::closedir);
    while (listing && ::readdir(listing.get()))
        ++count;
    return count;
}

// Another program removes kept entries while the helper binds them: each one gone before its
// bind holds nothing to keep, as one gone before the start.
TEST_F(SandboxedChild, KeptPathsRemovedDuringTheStartArePassedOver)
{
    std::vector<fs::path> kept;
    for (int i = 0; i < 3000; ++i) {
        kept.push_back(m_root / "out" / fmt::format("segment{}", i));
        tests::write_bytes(kept.back(), "old");
    }
    auto const words = "echo removed-during-start";
    std::atomic<bool> done { false };
    std::thread remover([&] {
        pid_t helper = 0;
        while (!done && !(helper = helper_running(words)))
            ;
        // Once it holds clones, the first entries are taken and not yet bound.
        while (!done && helper && descriptors_of(helper) < 40)
            ;
        for (auto const& path : kept)
            ::unlink(path.c_str());
    });
    auto const ran = run(words, kept);
    done = true;
    remover.join();
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->out, "removed-during-start\n");
}

// Whatever the helper raises for its binds, the child gets the open-file limit it was given.
// (A hard limit below the number kept, where the helper binds a share at a time, cannot be
// raised back here: run this test under "ulimit -Hn 300".)
TEST_F(SandboxedChild, TheChildHasTheOpenFileLimitItWasGiven)
{
    rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    std::vector<fs::path> kept;
    for (int i = 0; i < 1500; ++i) {
        kept.push_back(m_root / "out" / fmt::format("old{}", i));
        tests::write_bytes(kept.back(), "old");
    }
    // Below the number kept, and below the descriptors a clone of each would take.
    for (rlim_t const soft : { std::min<rlim_t>(before.rlim_cur, 4096), std::min<rlim_t>(100, before.rlim_max) }) {
        rlimit const given { soft, before.rlim_max };
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &given), 0);
        auto const ran = run(R"sh(ulimit -Sn; ulimit -Hn; echo x > old7 2>/dev/null || echo held)sh", kept);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
        ASSERT_TRUE(ran) << soft << ": " << ran.error().message;
        auto const hard = before.rlim_max == RLIM_INFINITY ? std::string("unlimited") : std::to_string(before.rlim_max);
        EXPECT_EQ(ran->out, fmt::format("{}\n{}\nheld\n", soft, hard)) << soft;
    }
}

}
