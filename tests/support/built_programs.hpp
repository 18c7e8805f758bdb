#pragma once
// Programs compiled at test time with the system's gcc, for what the bytes alone do not say:
// a build that needs a library found nowhere, one that asks the C library for a version it
// does not have, and answering builds of each kind. Each answers "-version" as FFmpeg does
// (one version line) and hands any other arguments to Debian's ffmpeg, so a task runs with it.

#include "platform/process.hpp"
#include "tests/support/files.hpp"

#include <cstring>
#include <elf.h>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ombrix::tests {

inline constexpr char const* answering_source = R"(#include <stdio.h>
#include <string.h>
#include <unistd.h>
int gone(void);
int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "-version") == 0) {
        puts("ffmpeg version 9.9-built Copyright (c) the tests");
        return USE_GONE;
    }
    argv[0] = "/usr/bin/ffmpeg";
    execv(argv[0], argv);
    perror("execv /usr/bin/ffmpeg");
    return 127;
}
)";

// gcc's own words when it fails, so a fixture never stands half-made unnoticed.
inline std::string compile(std::filesystem::path const& dir, std::string const& name, std::string const& source,
    std::vector<std::string> flags)
{
    auto const c_file = dir / (name + ".c");
    write_bytes(c_file, source);
    auto const out = dir / name;
    std::vector<std::string> args { "-O1", "-o", out.string(), c_file.string() };
    args.insert(args.end(), flags.begin(), flags.end());
    auto const built = platform::run_to_completion({ .program = "gcc", .args = std::move(args) });
    if (!built || !built->status.success()) {
        ADD_FAILURE() << "gcc " << name << ": " << (built ? built->err : built.error().message);
        return {};
    }
    return read_bytes(out);
}

// "-static", "-static-pie", "-no-pie" or none (a PIE): an answering program of that kind.
inline std::string answering_program(std::filesystem::path const& dir, std::string const& name, std::vector<std::string> flags)
{
    flags.insert(flags.begin(), "-DUSE_GONE=0");
    return compile(dir, name, answering_source, std::move(flags));
}

// Linked against a throwaway libgone.so.1, which is removed: the loader finds it nowhere.
inline std::string needs_missing_library(std::filesystem::path const& dir)
{
    auto const lib_dir = dir / "gone";
    std::filesystem::create_directories(lib_dir);
    write_bytes(lib_dir / "gone.c", "int gone(void) { return 0; }\n");
    auto const lib = lib_dir / "libgone.so.1";
    auto const made = platform::run_to_completion({ .program = "gcc",
        .args = { "-shared", "-fPIC", "-Wl,-soname,libgone.so.1", "-o", lib.string(), (lib_dir / "gone.c").string() } });
    if (!made || !made->status.success()) {
        ADD_FAILURE() << "gcc libgone: " << (made ? made->err : made.error().message);
        return {};
    }
    auto program = compile(dir, "needs-gone", answering_source, { "-DUSE_GONE=gone()", lib.string() });
    std::filesystem::remove_all(lib_dir);
    return program;
}

// Linked against libolder.so.1 of a later release, which has newer_count; the one of that
// name found at its run path, an earlier release, lacks it: the library is there, the symbol
// is not, and no symbol version says so. The start fails with "undefined symbol".
inline std::string needs_newer_library_symbol(std::filesystem::path const& dir)
{
    auto const later = dir / "later";
    auto const earlier = dir / "earlier";
    std::filesystem::create_directories(later);
    std::filesystem::create_directories(earlier);
    auto const library = [](std::filesystem::path const& folder, std::string const& source) {
        write_bytes(folder / "older.c", source);
        auto const made = platform::run_to_completion({ .program = "gcc",
            .args = { "-shared", "-fPIC", "-Wl,-soname,libolder.so.1", "-o", (folder / "libolder.so.1").string(),
                (folder / "older.c").string() } });
        if (!made || !made->status.success())
            ADD_FAILURE() << "gcc libolder: " << (made ? made->err : made.error().message);
    };
    library(later, "int older(void) { return 0; }\nint newer_count = 0;\n");
    library(earlier, "int older(void) { return 0; }\n");
    write_bytes(later / "older.h", "extern int newer_count;\n");
    return compile(dir, "needs-newer-symbol", answering_source,
        { "-DUSE_GONE=newer_count", "-include", (later / "older.h").string(), (later / "libolder.so.1").string(),
            "-Wl,-rpath," + earlier.string() });
}

inline std::uint32_t elf_hash(std::string_view name)
{
    std::uint32_t hash = 0;
    for (unsigned char c : name) {
        hash = (hash << 4) + c;
        std::uint32_t const high = hash & 0xf0000000;
        if (high)
            hash ^= high >> 24;
        hash &= ~high;
    }
    return hash;
}

// The program's first need of a GLIBC_2.x version, renamed to GLIBC_2.99 (its hash too): what
// a build linked on a newer system asks of the C library here.
inline std::string asks_newer_c_library(std::filesystem::path const& dir)
{
    auto program = answering_program(dir, "needs-newer-libc", {});
    std::string_view const wanted = "GLIBC_2.99";
    Elf64_Ehdr header;
    std::memcpy(&header, program.data(), sizeof header);
    auto const section = [&](std::size_t i) {
        Elf64_Shdr found;
        std::memcpy(&found, program.data() + header.e_shoff + i * header.e_shentsize, sizeof found);
        return found;
    };
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        auto const needs = section(i);
        if (needs.sh_type != SHT_GNU_verneed)
            continue;
        auto const strings = section(needs.sh_link).sh_offset;
        auto at = needs.sh_offset;
        for (std::size_t files = 0; files < needs.sh_info; ++files) {
            Elf64_Verneed need;
            std::memcpy(&need, program.data() + at, sizeof need);
            auto aux_at = at + need.vn_aux;
            for (std::size_t v = 0; v < need.vn_cnt; ++v) {
                Elf64_Vernaux aux;
                std::memcpy(&aux, program.data() + aux_at, sizeof aux);
                char* name = program.data() + strings + aux.vna_name;
                if (std::string_view(name).starts_with("GLIBC_2.") && std::strlen(name) >= wanted.size()) {
                    std::memset(name, 0, std::strlen(name));
                    std::memcpy(name, wanted.data(), wanted.size());
                    aux.vna_hash = elf_hash(wanted);
                    std::memcpy(program.data() + aux_at, &aux, sizeof aux);
                    return program;
                }
                aux_at += aux.vna_next;
            }
            at += need.vn_next;
        }
    }
    ADD_FAILURE() << "the program asks for no GLIBC_2.x version";
    return program;
}

}
