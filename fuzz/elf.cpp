// The check that a file is a program of this machine, on the first bytes of any file.

#include "fuzz/harness.hpp"
#include "platform/elf.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    (void)ombrix::platform::check_elf_runs_here(std::span<char const>(reinterpret_cast<char const*>(data), size));
    return 0;
}
