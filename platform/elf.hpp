#pragma once
// Whether a file is a program this machine runs: an ELF executable or shared object of
// this build's class, byte order and machine, for Linux (or for no particular system),
// whose loader, if it names one, is here. Its name, its mode and the archive it came in
// say nothing about that; its bytes do.

#include "platform/error.hpp"

#include <filesystem>
#include <span>
#include <string_view>

namespace ombrix::platform {

// "x86-64", "AArch64": the machine named in refusals.
std::string_view elf_machine_name();

// The check on a file's first bytes (an ELF header is 64 bytes for the 64-bit class); the
// message names what the bytes are instead.
Result<void> check_elf_runs_here(std::span<char const> head);

// Reads the head through the descriptor (from offset 0, the descriptor's position is kept),
// and for a dynamically linked program its loader's name: that loader must be here.
Result<void> check_elf_runs_here(int fd, std::string_view shown_name);

// Opens the file without following a link; the path is named in the message.
Result<void> check_elf_runs_here(std::filesystem::path const& file);

}
