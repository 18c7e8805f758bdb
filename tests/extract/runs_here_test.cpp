// Whether a file runs here has one answer on every road that takes an executable: a build's
// bare download, an archive's member, an update package, and a start through the process
// layer, sandboxed and not, where the loader and the kernel themselves answer.

#include "platform/elf.hpp"
#include "platform/fd.hpp"
#include "platform/loader_check.hpp"
#include "platform/process.hpp"
#include "platform/sandbox.hpp"
#include "src/services/ffmpeg_install.hpp"
#include "tests/support/archive_fixtures.hpp"
#include "tests/support/built_programs.hpp"
#include "tests/support/private_mounts.hpp"
#include "tests/support/temp_dir.hpp"

#include <atomic>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <thread>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace ombrix::services {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string other_machine_program()
{
    auto program = tests::read_bytes("/bin/true");
    program.replace(18, 2, platform::elf_machine_name() == "x86-64" ? std::string("\xb7\x00", 2) : std::string("\x3e\x00", 2));
    return program;
}

// /bin/true with its loader entry changed: the name (NUL included, or not) is put at the
// file's end, where the entry then points.
std::string with_loader_entry(std::string_view loader)
{
    auto program = tests::read_bytes("/bin/true");
    Elf64_Ehdr header;
    std::memcpy(&header, program.data(), sizeof header);
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr entry;
        auto const at = header.e_phoff + i * sizeof entry;
        std::memcpy(&entry, program.data() + at, sizeof entry);
        if (entry.p_type != PT_INTERP)
            continue;
        entry.p_offset = program.size();
        entry.p_filesz = loader.size();
        std::memcpy(program.data() + at, &entry, sizeof entry);
        program.append(loader);
        return program;
    }
    ADD_FAILURE() << "/bin/true names no loader";
    return program;
}

// A chain of scripts in dir, each naming the one before as its interpreter, the first naming
// /bin/sh, each answering as FFmpeg: the last one's path.
fs::path script_chain(fs::path const& dir, int scripts)
{
    fs::path interpreter = "/bin/sh";
    for (int i = 0; i < scripts; ++i) {
        auto const script = dir / fmt::format("interpreter-{}-{}", scripts, i);
        tests::write_bytes(script, fmt::format("#!{}\necho 'ffmpeg version 0.0-chain'\n", interpreter.string()));
        fs::permissions(script, fs::perms(0755));
        interpreter = script;
    }
    return interpreter;
}

struct Row {
    int line;
    std::string name;
    std::string bytes;
    // What the bytes say: empty when they pass, else the refusal of a download, an archive's
    // member and an update package.
    std::string refusal;
    // What a start with -version ends in, sandboxed and not: "exit code: 0", the refused
    // start's text, or the status.
    std::string started;
    // Where the bytes pass: empty when the build answers and is installed, else what the
    // refusal of its installation holds (the machine's own words).
    std::string answer {};
    // Where the bytes pass: empty when an update package of them would replace the program,
    // else what its refusal holds (the loader's words).
    std::string package {};
};

std::string start_outcome(fs::path const& program, bool sandboxed)
{
    platform::SpawnOptions options { .program = program.string(), .args = { "-version" } };
    if (sandboxed)
        options.sandbox = platform::SpawnOptions::Sandbox {};
    auto const ran = platform::run_to_completion(options);
    if (!ran)
        return ran.error().message;
    return ran->status.text();
}

// What the updater asks of a package beside its signature.
Result<void> package_outcome(fs::path const& package)
{
    TRY_VOID(platform::check_runs_here(package));
    return platform::check_loader_resolves(package, "the package");
}

// Every road that takes an executable answers alike: a download of the bare file, an archive's
// member, an update package, a start and a sandboxed start. The bytes are read first; what
// they pass, the loader and the kernel answer at a start, and only a build that answers is
// installed.
TEST(RunsHere, EveryRoadGivesTheKernelsAnswer)
{
    tests::TempDir dir;
    auto const interpreters = dir / "interpreters";
    fs::create_directories(interpreters);
    auto const nested = script_chain(interpreters, 1);
    auto const deepest = script_chain(interpreters, platform::script_depth_limit - 1);
    auto const too_deep = script_chain(interpreters, platform::script_depth_limit);
    fs::copy_file("/lib/x86_64-linux-gnu/libz.so.1", interpreters / "libz.so.1");
    fs::permissions(interpreters / "libz.so.1", fs::perms(0755));
    // The loader is opened as the kernel opens it, and must be an ELF file it maps: a long
    // script is read as a header that is none.
    auto const script_loader = interpreters / "script-loader";
    tests::write_bytes(script_loader, "#!/bin/sh\n" + std::string(100, '#') + "\nexit 0\n");
    fs::permissions(script_loader, fs::perms(0755));
    // A descriptor of ours, at a number no child and no sandbox helper holds: through it a
    // check of ours would see a shell where the start sees nothing.
    platform::Fd shell(::open("/bin/sh", O_RDONLY | O_CLOEXEC));
    platform::Fd held(::fcntl(shell.get(), F_DUPFD_CLOEXEC, 250));
    ASSERT_TRUE(held);
    auto const held_name = fmt::format("/dev/fd/{}", held.get());
    auto const binary = [](char const* name) { return tests::read_bytes(fs::path(OMBRIX_BINARY_DIR) / "tests" / name); };
    std::string const ok = "exit code: 0";
    std::string const enoexec = "Exec format error (os error 8)";
    std::string const enoent = "No such file or directory (os error 2)";
    std::string const eacces = "Permission denied (os error 13)";
    std::string const script_package = "the package is a script, not a program of its own";
    auto const no_fixed_file = [](std::string const& name) {
        return fmt::format("a script for the interpreter {}, which names no fixed file (a relative name, or one reached through /proc)", name);
    };
    Row const rows[] = {
        { __LINE__, "ELF executable", binary("test_fixture_fixed"), "", ok },
        { __LINE__, "PIE", tests::read_bytes("/bin/echo"), "", ok },
        { __LINE__, "static", binary("test_fixture_static"), "", ok },
        { __LINE__, "static PIE", binary("test_fixture_static_pie"), "", ok },
        { __LINE__, "program whose loader name has no end", with_loader_entry("/lib64/ld-linux-x86-64.so.2"),
            "a program naming no usable loader", enoexec },
        { __LINE__, "program whose loader is a script", with_loader_entry(script_loader.string() + std::string(1, '\0')),
            fmt::format("a program for the loader {}, which is no ELF file", script_loader.string()),
            "Accessing a corrupted shared library (os error 80)" },
        // An interrupted download: the kernel maps pages the file does not have.
        { __LINE__, "program cut short", tests::read_bytes("/bin/true").substr(0, 20000), "an ELF file cut short",
            "signal: 11 (SIGSEGV)" },
        // The kernel maps it and jumps to no entry.
        { __LINE__, "shared library", tests::read_bytes("/lib/x86_64-linux-gnu/libz.so.1"), "a shared library",
            "signal: 11 (SIGSEGV)" },
        { __LINE__, "another machine", other_machine_program(),
            platform::elf_machine_name() == "x86-64" ? "an ELF file for AArch64" : "an ELF file for x86-64", enoexec },
        { __LINE__, "error page", "<!DOCTYPE html><title>404</title>", "no ELF header", enoexec },
        // Only a shell would run it (as execvp does): no start of ours is one.
        { __LINE__, "executable text without #!", "echo 'ffmpeg version 0.0-text'\n", "no ELF header", enoexec },
        // The bytes pass; the loader has its say at the start.
        { __LINE__, "program needing a library found nowhere", tests::needs_missing_library(dir / "built"), "", "exit code: 127",
            "error while loading shared libraries: libgone.so.1: cannot open shared object file",
            "error while loading shared libraries: libgone.so.1: cannot open shared object file" },
        { __LINE__, "program asking for a newer C library", tests::asks_newer_c_library(dir / "built"), "", "exit code: 1",
            "version `GLIBC_2.99' not found", "version `GLIBC_2.99' not found" },
        { __LINE__, "script", "#!/bin/sh\necho 'ffmpeg version 0.0-script'\n", "", ok, "", script_package },
        { __LINE__, "script with arguments on its line", "#! /bin/sh -e\necho 'ffmpeg version 0.0-script'\n", "", ok, "", script_package },
        { __LINE__, "script for an interpreter env finds nowhere", "#!/usr/bin/env no-such-interpreter\n", "", "exit code: 127",
            "no-such-interpreter", script_package },
        { __LINE__, "script without its interpreter", "#!/nonexistent/interpreter\n",
            "a script for the interpreter /nonexistent/interpreter, which this system does not have", enoent },
        { __LINE__, "script naming no interpreter", "#!", "a script naming no interpreter", eacces },
        { __LINE__, "script naming only blanks", "#!  \t\n", "a script naming no interpreter", enoexec },
        // Names of what the starting process holds: ours is a shell, the child's is nothing
        // at that number, and its standard input is /dev/null.
        { __LINE__, "script for a descriptor", "#!" + held_name + "\n", no_fixed_file(held_name), enoent },
        { __LINE__, "script for standard input", "#!/dev/stdin\n", no_fixed_file("/dev/stdin"), eacces },
        // Not even mapped: it is not marked executable.
        { __LINE__, "script for a library", "#!/lib/x86_64-linux-gnu/libz.so.1\n",
            "a script for the interpreter /lib/x86_64-linux-gnu/libz.so.1, which is not executable here", eacces },
        { __LINE__, "script for a library marked executable", fmt::format("#!{}\n", (interpreters / "libz.so.1").string()),
            fmt::format("a script for the interpreter {}, which is a shared library", (interpreters / "libz.so.1").string()),
            "signal: 11 (SIGSEGV)" },
        { __LINE__, "nested interpreter", fmt::format("#!{}\n", nested.string()), "", ok, "", script_package },
        { __LINE__, "interpreters as deep as Linux follows", fmt::format("#!{}\n", deepest.string()), "", ok, "", script_package },
        { __LINE__, "interpreters deeper than Linux follows", fmt::format("#!{}\n", too_deep.string()),
            "a script whose interpreters nest deeper than Linux follows", "Too many levels of symbolic links (os error 40)" },
    };
    auto const no_sandbox = platform::sandbox::unavailable();
    bool const sandbox = !no_sandbox;
    auto const ffmpeg_folder = dir / "ffmpeg";
    auto const machine = fmt::format("not a program for this machine ({} Linux): ", platform::elf_machine_name());
    int n = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.line << " " << row.name);
        bool const passes = row.refusal.empty();
        bool const installs = passes && row.answer.empty();
        ASSERT_EQ(installs, row.started == ok);
        fs::create_directories(ffmpeg_folder);
        auto const key = fmt::format("row-{}", n++);

        auto const bare = ffmpeg_folder / "ffmpeg-linux.exe";
        tests::write_bytes(bare, row.bytes);
        auto const installed = install_ffmpeg_archive(bare, ffmpeg_folder, key + "-bare");
        EXPECT_EQ(installed.has_value(), installs) << (installed ? installed->string() : installed.error().message);
        if (!passes && !installed) {
            EXPECT_EQ(installed.error().message, "downloaded file ffmpeg-linux.exe is " + machine + row.refusal);
        }
        if (passes && !installs && !installed) {
            EXPECT_THAT(installed.error().message, StartsWith("the build does not run here: ffmpeg-linux.exe "));
            EXPECT_THAT(installed.error().message, HasSubstr(row.answer));
        }
        if (!installed) {
            EXPECT_FALSE(fs::exists(extraction_folder(ffmpeg_folder, key + "-bare")));
        }

        auto const packed = ffmpeg_folder / "build.tar.xz";
        tests::write_archive(packed, "pax", "xz", { { .name = "pkg/ffmpeg", .data = row.bytes } });
        auto const unpacked = install_ffmpeg_archive(packed, ffmpeg_folder, key + "-archive");
        EXPECT_EQ(unpacked.has_value(), installs) << (unpacked ? unpacked->string() : unpacked.error().message);
        if (!passes && !unpacked) {
            EXPECT_EQ(unpacked.error().message, "ffmpeg executable not found after extraction: pkg/ffmpeg is " + machine + row.refusal);
        }
        if (passes && !installs && !unpacked) {
            EXPECT_THAT(unpacked.error().message, StartsWith("the build does not run here: pkg/ffmpeg "));
            EXPECT_THAT(unpacked.error().message, HasSubstr(row.answer));
        }
        if (!unpacked) {
            EXPECT_FALSE(fs::exists(extraction_folder(ffmpeg_folder, key + "-archive")));
        }

        auto const program = dir / fmt::format("program-{}", n);
        tests::write_bytes(program, row.bytes);
        fs::permissions(program, fs::perms(0755));

        auto const package = package_outcome(program);
        if (!passes)
            EXPECT_EQ(package ? "" : package.error().message, program.string() + " is " + machine + row.refusal);
        else if (row.package.empty())
            EXPECT_TRUE(package) << package.error().message;
        else
            EXPECT_THAT(package ? "" : package.error().message, HasSubstr(row.package));

        EXPECT_EQ(start_outcome(program, false), row.started);
        if (sandbox) {
            EXPECT_EQ(start_outcome(program, true), row.started);
        }
    }
    if (no_sandbox)
        GTEST_SKIP() << "the sandboxed starts were not tried: " << *no_sandbox;
}

// On a mount that allows no exec (a data folder on such a file system), Debian's own ffmpeg
// passes by its bytes and is refused at every road: the kernel's EACCES at a start, the
// loader's refusal to map it for a package, and the installation with the start's words.
TEST(RunsHere, AProgramOnANoexecMountIsRefusedOnEveryRoad)
{
    if (!tests::can_mount())
        GTEST_SKIP() << "mounting takes root";
    if (!tests::in_private_mounts())
        return;
    tests::TempDir dir;
    ASSERT_EQ(::mount("ombrix-noexec", dir.path().c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "size=64m,mode=0700"), 0)
        << std::strerror(errno);
    auto const ffmpeg_folder = dir / "ffmpeg";
    fs::create_directories(ffmpeg_folder);
    std::string const eacces = "Permission denied (os error 13)";

    auto const bare = ffmpeg_folder / "ffmpeg-linux.exe";
    tests::write_bytes(bare, tests::system_ffmpeg_bytes());
    auto const installed = install_ffmpeg_archive(bare, ffmpeg_folder, "bare");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, "the build does not run here: ffmpeg-linux.exe does not start here: " + eacces);
    EXPECT_FALSE(fs::exists(extraction_folder(ffmpeg_folder, "bare")));

    auto const packed = ffmpeg_folder / "build.tar.xz";
    tests::write_archive(packed, "pax", "xz", { { .name = "pkg/ffmpeg", .data = tests::system_ffmpeg_bytes() } });
    auto const unpacked = install_ffmpeg_archive(packed, ffmpeg_folder, "archive");
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().message, "the build does not run here: pkg/ffmpeg does not start here: " + eacces);

    auto const program = dir / "ffmpeg-copy";
    tests::write_bytes(program, tests::system_ffmpeg_bytes());
    fs::permissions(program, fs::perms(0755));
    EXPECT_TRUE(platform::check_runs_here(program));
    auto const package = package_outcome(program);
    ASSERT_FALSE(package);
    EXPECT_THAT(package.error().message, HasSubstr("failed to map segment from shared object"));
    EXPECT_EQ(start_outcome(program, false), eacces);
    if (!platform::sandbox::unavailable()) {
        EXPECT_EQ(start_outcome(program, true), eacces);
    }
}

// The archive's executable is found by its name in any ASCII case, as the Windows search
// takes "ffmpeg.exe".
TEST(RunsHere, TheExecutableIsFoundInAnyAsciiCase)
{
    tests::TempDir dir;
    auto const program = tests::read_bytes("/bin/echo");
    for (std::string const name : { "pkg/FFmpeg", "bin/FFMPEG", "ffmpeg" }) {
        SCOPED_TRACE(name);
        tests::write_bytes(dir / "build.zip", tests::zip_bytes({ { name, program } }));
        auto const found = install_ffmpeg_archive(dir / "build.zip", dir.path(), "row");
        ASSERT_TRUE(found) << found.error().message;
        EXPECT_EQ(found->lexically_relative(extraction_folder(dir.path(), "row")).string(), name);
    }
    // Beside other spellings that run too (a wrapper script), the name as spelled here is
    // the executable, whatever order the folder lists them in.
    std::vector<tests::ZipEntry> spellings { { .name = "pkg/ffmpeg", .data = program } };
    for (std::string const other : { "pkg/FFmpeg", "pkg/FFMPEG", "pkg/Ffmpeg", "pkg/ffmpeG", "pkg/fFMPEG" })
        spellings.push_back({ .name = other, .data = "#!/bin/sh\nexit 3\n" });
    tests::write_bytes(dir / "build.zip", tests::zip_bytes(spellings));
    auto const spelled = install_ffmpeg_archive(dir / "build.zip", dir.path(), "spellings");
    ASSERT_TRUE(spelled) << spelled.error().message;
    EXPECT_EQ(spelled->lexically_relative(extraction_folder(dir.path(), "spellings")).string(), "pkg/ffmpeg");
    // The Windows name is told apart, not taken.
    tests::write_bytes(dir / "build.zip", tests::zip_bytes({ { "bin/ffmpeg.exe", program } }));
    auto const near = install_ffmpeg_archive(dir / "build.zip", dir.path(), "row");
    ASSERT_FALSE(near);
    EXPECT_EQ(near.error().message,
        "ffmpeg executable not found after extraction: bin/ffmpeg.exe is not named ffmpeg, as the executable is here");
}

}
}

namespace ombrix::platform {
namespace {

// The start returns once the tool is started: the set-up of the sandbox and the exec inside
// (seconds when hundreds start at once) hold none of the caller's threads, which are the
// runtime's workers. The tool here waits at a pipe that the test opens only after the start
// has returned.
TEST(RunsHere, ASandboxedStartDoesNotWaitForTheSandbox)
{
    if (auto const no_sandbox = sandbox::unavailable())
        GTEST_SKIP() << *no_sandbox;
    tests::TempDir dir;
    auto const gate = dir / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    auto const tool = dir / "tool";
    tests::write_bytes(tool, fmt::format("#!/bin/sh\n[ \"$1\" = --args ] && read line < '{}'\nexec '{}' \"$@\"\n",
                                 gate.string(), sandbox::tool().string()));
    std::filesystem::permissions(tool, std::filesystem::perms(0755));
    sandbox::testing::use_tool(tool);

    std::atomic<bool> returned { false };
    std::atomic<bool> opened_by_watchdog { false };
    // Bounds the hang the fault would be: the gate is opened for a start that never returned.
    std::thread watchdog([&] {
        for (int i = 0; i < 600 && !returned; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!returned) {
            opened_by_watchdog = true;
            std::ofstream(gate) << "go\n";
        }
    });
    std::promise<Result<ExitStatus>> ended;
    auto exit_status = ended.get_future();
    ProcessEvents events;
    events.on_exit = [&](Result<ExitStatus> status) { ended.set_value(std::move(status)); };
    auto const started = spawn({ .program = "/bin/true", .sandbox = SpawnOptions::Sandbox {} }, std::move(events));
    returned = true;
    EXPECT_TRUE(started) << started.error().message;
    EXPECT_FALSE(opened_by_watchdog);
    if (!opened_by_watchdog)
        std::ofstream(gate) << "go\n";
    watchdog.join();
    auto const status = exit_status.get();
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->text(), "exit code: 0");
    sandbox::testing::reset();
}

}
}
