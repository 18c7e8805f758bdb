// The answer to whether a file is a program of this machine, on the first bytes of any file,
// and on the whole file, whose program headers name its loader and its kind.

#include "fuzz/harness.hpp"
#include "platform/elf.hpp"
#include "platform/fd.hpp"

#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const bytes = std::span<char const>(reinterpret_cast<char const*>(data), size);
    auto const head = ombrix::platform::check_elf_header(bytes);
    ombrix::platform::Fd file(::memfd_create("fuzz-elf", MFD_CLOEXEC));
    if (!file || ::write(file.get(), data, size) != static_cast<ssize_t>(size))
        return 0;
    auto const whole = ombrix::platform::check_runs_here(file.get(), "input");
    // The whole file passes only where its header does, or as a script.
    FUZZ_CHECK(!whole || head || std::string_view(bytes.data(), bytes.size()).starts_with("#!"));
    return 0;
}
