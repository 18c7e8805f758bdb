#pragma once
// Whether a file is a program this machine runs, as the kernel's exec would take it: an ELF
// executable of this build's class, byte order and machine, for Linux (or for no particular
// system), whose loader, if it names one, is here; or a "#!" script whose interpreter is such
// a program, or a script again, as deep as Linux follows. A shared library is not a program,
// though the kernel maps one: it has no entry to start at. Its name, its mode and the archive
// it came in say nothing about that; its bytes do.

#include "platform/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <span>
#include <string_view>

namespace ombrix::platform {

// "x86-64", "AArch64": the machine named in refusals.
std::string_view elf_machine_name();

// Scripts the kernel follows before the program at the end of the chain (each "#!" line
// names the next file).
inline constexpr int script_depth_limit = 5;

// The ELF header rules alone, on a file's first bytes (64 for the 64-bit class): magic,
// class, byte order, system, type and machine. The message names what the bytes are instead.
Result<void> check_elf_header(std::span<char const> head);

// The whole answer, read through the descriptor (from offset 0, the descriptor's position is
// kept): the header, the program headers (loader, dynamic flags), or a script's interpreter
// chain. shown_name is how the message names the file.
Result<void> check_runs_here(int fd, std::string_view shown_name);

// The loader an ELF program names (PT_INTERP), none for a static one; refused as
// check_runs_here refuses, and a script is refused too.
Result<std::optional<std::string>> program_loader(int fd, std::string_view shown_name);

// Opens the file without following a link; the path is named in the message.
Result<void> check_runs_here(std::filesystem::path const& file);

}
