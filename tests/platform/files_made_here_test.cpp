// What the program writes is made new, and what it runs is a program of this machine: the
// two rules every road that writes a download or takes an executable goes through.

#include "platform/elf.hpp"
#include "platform/fd.hpp"
#include "platform/new_file.hpp"
#include "tests/support/files.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/temp_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix::tests {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(NewFile, WhateverStandsAtThePathIsRemovedNeverOpened)
{
    TempDir dir;
    auto const mine = dir / "mine";
    auto const target = dir / "target.part";
    struct Row {
        int line;
        std::string kind;
    } const rows[] = {
        { __LINE__, "nothing" },
        { __LINE__, "file" },
        { __LINE__, "hard link" },
        { __LINE__, "symlink" },
        { __LINE__, "dangling symlink" },
        { __LINE__, "fifo" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        write_bytes(mine, "mine");
        fs::remove(target);
        if (row.kind == "file") {
            write_bytes(target, "old part");
        } else if (row.kind == "hard link") {
            fs::create_hard_link(mine, target);
        } else if (row.kind == "symlink") {
            fs::create_symlink(mine, target);
        } else if (row.kind == "dangling symlink") {
            fs::create_symlink(dir / "nowhere", target);
        } else if (row.kind == "fifo") {
            ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
        }
        // A FIFO would hold an open for writing until a reader comes: none will.
        auto made = std::async(std::launch::async, [&] { return platform::create_new_file(target, 0600); });
        ASSERT_EQ(made.wait_for(tests::patience), std::future_status::ready);
        auto fd = made.get();
        ASSERT_TRUE(fd) << fd.error().message;
        ASSERT_EQ(::write(fd->get(), "new", 3), 3);
        EXPECT_EQ(read_bytes(target), "new");
        EXPECT_EQ(read_bytes(mine), "mine");
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
        struct stat info {};
        ASSERT_EQ(::lstat(target.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_nlink, 1u);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    // A folder is not removed for it.
    fs::remove(target);
    fs::create_directory(target);
    write_bytes(target / "inside", "kept");
    auto const refused = platform::create_new_file(target, 0600);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message, HasSubstr(target.string()));
    EXPECT_EQ(read_bytes(target / "inside"), "kept");
}

std::string elf_with(std::size_t at, std::string_view bytes)
{
    auto program = read_bytes("/bin/true");
    program.replace(at, bytes.size(), bytes);
    return program;
}

TEST(Elf, OnlyAProgramOfThisMachineRunsHere)
{
    EXPECT_TRUE(platform::check_runs_here(fs::path("/bin/true")));
    bool const x86 = platform::elf_machine_name() == "x86-64";
    std::string const other = x86 ? std::string("\xb7\x00", 2) : std::string("\x3e\x00", 2);
    struct Row {
        int line;
        std::string bytes;
        std::string reason;
    } const rows[] = {
        { __LINE__, elf_with(18, other), x86 ? "an ELF file for AArch64" : "an ELF file for x86-64" },
        { __LINE__, elf_with(18, std::string("\x03\x00", 2)), "an ELF file for x86" },
        { __LINE__, elf_with(18, std::string("\x34\x12", 2)), "an ELF file for machine 4660" },
        { __LINE__, elf_with(4, "\x01"), "a 32-bit ELF file" },
        { __LINE__, elf_with(4, "\x07"), "an ELF file of an unknown class" },
        { __LINE__, elf_with(5, "\x02"), "an ELF file of the other byte order" },
        { __LINE__, elf_with(16, std::string("\x01\x00", 2)), "an ELF file that is not an executable" },
        // Linux loads any ELF of its machine, but another system's program finds neither its
        // loader nor its system calls here.
        { __LINE__, elf_with(7, "\x09"), "an ELF file for FreeBSD" },
        { __LINE__, elf_with(7, "\x0c"), "an ELF file for OpenBSD" },
        { __LINE__, elf_with(7, "\x61"), "an ELF file for another system (ABI 97)" },
        { __LINE__, "\x7f" "ELF\x02\x01\x01", "a cut ELF header" },
        // A library is mapped by the kernel but has no entry to start at; the C library names
        // a loader only to print its banner.
        { __LINE__, read_bytes("/lib/x86_64-linux-gnu/libz.so.1"), "a shared library" },
        { __LINE__, read_bytes("/lib/x86_64-linux-gnu/libc.so.6"), "a shared library" },
        { __LINE__, elf_with(54, std::string("\x00\x00", 2)), "an ELF file whose program headers Linux does not read" },
        { __LINE__, "#!" + std::string(300, 'x'), "a script whose interpreter line is longer than Linux reads" },
        { __LINE__, "MZ\x90\x00\x03", "a Windows program" },
        { __LINE__, "FFmpeg is free software; you can redistribute it", "no ELF header" },
        { __LINE__, "", "no ELF header" },
    };
    TempDir dir;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        write_bytes(dir / "ffmpeg", row.bytes);
        auto const checked = platform::check_runs_here(dir / "ffmpeg");
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message,
            (dir / "ffmpeg").string() + " is not a program for this machine (" + std::string(platform::elf_machine_name())
                + " Linux): " + row.reason);
    }
    // A FIFO or a link is no program, and looking at one does not wait.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(platform::check_runs_here(dir / "fifo"));
    fs::create_symlink("/bin/true", dir / "link");
    EXPECT_FALSE(platform::check_runs_here(dir / "link"));
}

// A program linked for a loader this system does not have (another C library's) does not
// start here either: the kernel finds no interpreter. A static program needs none.
TEST(Elf, AProgramWhoseLoaderIsNotHereDoesNotRun)
{
    auto program = read_bytes("/bin/true");
    auto const at = program.find("/ld-linux");
    ASSERT_NE(at, std::string::npos);
    auto const start = program.rfind('\0', at) + 1;
    auto const end = program.find('\0', at);
    std::string const loader = program.substr(start, end - start);
    ASSERT_TRUE(fs::exists(loader));
    std::string const missing = "/no/such/ld.so";
    ASSERT_LE(missing.size(), loader.size());
    program.replace(start, loader.size(), missing + std::string(loader.size() - missing.size(), '\0'));
    TempDir dir;
    write_bytes(dir / "ffmpeg", program);
    auto const checked = platform::check_runs_here(dir / "ffmpeg");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message,
        (dir / "ffmpeg").string() + " is not a program for this machine (" + std::string(platform::elf_machine_name())
            + " Linux): a program for the loader /no/such/ld.so, which this system does not have");
    // A static program names none.
    EXPECT_TRUE(platform::check_runs_here(fs::path("/sbin/ldconfig")));
}

// An interpreter or loader whose file depends on who starts it: a relative name is taken
// from the start's folder, /proc/self from the starting process (ours when we check, the
// child or the sandbox's helper when it starts). No check of ours can say what that runs.
TEST(Elf, AnInterpreterNamedByTheStartingProcessDoesNotRun)
{
    TempDir dir;
    auto program = read_bytes("/bin/true");
    auto const at = program.find("/lib64/ld-linux");
    ASSERT_NE(at, std::string::npos);
    auto with_loader = program;
    std::string const self = "/proc/self/exe";
    with_loader.replace(at, self.size() + 1, self + std::string(1, '\0'));
    struct Row {
        std::string name;
        std::string bytes;
        std::string refusal;
    };
    // A descriptor of ours that holds a shell: through it every name below would pass as one.
    platform::Fd shell(::open("/bin/sh", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(shell);
    fs::create_symlink("/dev/stdin", dir / "stdin-link");
    auto const through = [](std::string const& name) {
        return fmt::format("a script for the interpreter {}, which names no fixed file (a relative name, or one reached through /proc)", name);
    };
    auto const fd_name = fmt::format("/dev/fd/{}", shell.get());
    auto const proc_fd_name = fmt::format("/proc/self/fd/{}", shell.get());
    auto const link_name = (dir / "stdin-link").string();
    Row const rows[] = {
        { "descriptor", "#!" + fd_name + "\n", through(fd_name) },
        { "descriptor through /proc", "#!" + proc_fd_name + "\n", through(proc_fd_name) },
        { "standard input", "#!/dev/stdin\n", through("/dev/stdin") },
        { "a link to standard input", "#!" + link_name + "\n", through(link_name) },
        { "relative", "#!bin/sh\nexit 0\n", "a script for the interpreter bin/sh, which names no fixed file (a relative name, or one reached through /proc)" },
        { "this process", "#!/proc/self/exe\n", "a script for the interpreter /proc/self/exe, which names no fixed file (a relative name, or one reached through /proc)" },
        { "this thread", "#!/proc/thread-self/exe\n", "a script for the interpreter /proc/thread-self/exe, which names no fixed file (a relative name, or one reached through /proc)" },
        { "loader of this process", with_loader, "a program for the loader /proc/self/exe, which names no fixed file (a relative name, or one reached through /proc)" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        write_bytes(dir / "ffmpeg", row.bytes);
        auto const checked = platform::check_runs_here(dir / "ffmpeg");
        ASSERT_FALSE(checked);
        EXPECT_THAT(checked.error().message, ::testing::EndsWith("Linux): " + row.refusal));
    }
}

// Any bytes at all: the check answers, and only a header of this machine passes.
TEST(Elf, ASweepOfChangedHeadersPassesOnlyThisMachine)
{
    auto const program = read_bytes("/bin/true");
    std::mt19937 random(58);
    for (int i = 0; i < 20'000; ++i) {
        auto head = program.substr(0, 64);
        head[random() % 20] = char(random());
        head.resize(random() % 65);
        auto const checked = platform::check_elf_header(std::span<char const>(head.data(), head.size()));
        // Magic, class and byte order as ours, a Linux ABI, an executable or shared object, our
        // machine.
        bool const same = head.size() >= 20 && head.substr(0, 6) == program.substr(0, 6) && (head[7] == 0 || head[7] == 3)
            && (head[16] == 2 || head[16] == 3)
            && head[17] == 0 && head.substr(18, 2) == program.substr(18, 2);
        EXPECT_EQ(checked.has_value(), same) << i;
    }
}

}
}
