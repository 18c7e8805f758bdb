#include "platform/elf.hpp"

#include "platform/fd.hpp"

#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <type_traits>
#include <unistd.h>

namespace ombrix::platform {

namespace {

#if defined(__x86_64__)
constexpr std::uint16_t this_machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t this_machine = EM_AARCH64;
#else
#error "no ELF machine is named for this architecture"
#endif
constexpr unsigned char this_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char this_data = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;

std::string_view machine_name(std::uint16_t machine)
{
    switch (machine) {
    case EM_X86_64: return "x86-64";
    case EM_AARCH64: return "AArch64";
    case EM_386: return "x86";
    case EM_ARM: return "ARM";
    case EM_RISCV: return "RISC-V";
    default: return {};
    }
}

std::uint16_t read16(char const* at)
{
    std::uint16_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// The systems whose programs Linux runs: those of no particular system, and its own.
bool is_linux_abi(unsigned char abi) { return abi == ELFOSABI_SYSV || abi == ELFOSABI_GNU; }

std::string system_name(unsigned char abi)
{
    switch (abi) {
    case ELFOSABI_NETBSD: return "NetBSD";
    case ELFOSABI_SOLARIS: return "Solaris";
    case ELFOSABI_FREEBSD: return "FreeBSD";
    case ELFOSABI_OPENBSD: return "OpenBSD";
    default: return fmt::format("another system (ABI {})", abi);
    }
}

Error refused(std::string what)
{
    return Error { Code::invalid_argument, fmt::format("not a program for this machine ({} Linux): {}", elf_machine_name(), what) };
}

}

std::string_view elf_machine_name()
{
    return machine_name(this_machine);
}

Result<void> check_elf_runs_here(std::span<char const> head)
{
    std::string_view const bytes(head.data(), head.size());
    if (bytes.starts_with("MZ"))
        return std::unexpected(refused("a Windows program"));
    if (!bytes.starts_with(ELFMAG))
        return std::unexpected(refused(bytes.starts_with("#!") ? "a script" : "no ELF header"));
    // e_type and e_machine sit at the same offsets in both classes.
    if (bytes.size() < EI_NIDENT + 4 || bytes[EI_CLASS] == ELFCLASSNONE)
        return std::unexpected(refused("a cut ELF header"));
    if (static_cast<unsigned char>(bytes[EI_CLASS]) != this_class)
        return std::unexpected(refused(bytes[EI_CLASS] == ELFCLASS32 ? "a 32-bit ELF file" : "an ELF file of an unknown class"));
    if (static_cast<unsigned char>(bytes[EI_DATA]) != this_data)
        return std::unexpected(refused("an ELF file of the other byte order"));
    // Linux loads an ELF of its machine whatever system it names; another's program finds
    // neither its loader nor its system calls here.
    if (auto const abi = static_cast<unsigned char>(bytes[EI_OSABI]); !is_linux_abi(abi))
        return std::unexpected(refused(fmt::format("an ELF file for {}", system_name(abi))));
    auto const type = read16(bytes.data() + EI_NIDENT);
    if (type != ET_EXEC && type != ET_DYN)
        return std::unexpected(refused("an ELF file that is not an executable"));
    auto const machine = read16(bytes.data() + EI_NIDENT + 2);
    if (machine != this_machine) {
        auto const name = machine_name(machine);
        return std::unexpected(refused(name.empty() ? fmt::format("an ELF file for machine {}", machine)
                                                    : fmt::format("an ELF file for {}", name)));
    }
    return {};
}

namespace {

using Header = std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr>;
using ProgramHeader = std::conditional_t<sizeof(void*) == 8, Elf64_Phdr, Elf32_Phdr>;

// Exactly size bytes at offset, or false when the file ends before.
Result<bool> read_at(int fd, void* into, std::size_t size, std::uint64_t offset, std::string_view shown_name)
{
    auto* out = static_cast<char*>(into);
    for (std::size_t got = 0; got < size;) {
        auto const n = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(from_errno(fmt::format("read {}", shown_name), errno));
        if (n == 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The loader a dynamically linked program names must be on this system: a build for
// another C library's loader never starts ("No such file or directory" from the kernel).
// Headers this walk cannot read are left to the kernel to refuse.
Result<void> check_loader(int fd, Header const& header, std::string_view shown_name)
{
    if (header.e_phentsize != sizeof(ProgramHeader))
        return {};
    // The kernel reads at most 64 KiB of program headers.
    constexpr std::size_t most = 65536 / sizeof(ProgramHeader);
    for (std::size_t i = 0; i < std::min<std::size_t>(header.e_phnum, most); ++i) {
        ProgramHeader entry {};
        if (!TRY(read_at(fd, &entry, sizeof entry, header.e_phoff + i * sizeof entry, shown_name)))
            return {};
        if (entry.p_type != PT_INTERP)
            continue;
        if (entry.p_filesz < 2 || entry.p_filesz > PATH_MAX)
            return std::unexpected(refused("a program naming no usable loader"));
        std::string loader(entry.p_filesz, '\0');
        if (!TRY(read_at(fd, loader.data(), loader.size(), entry.p_offset, shown_name)))
            return std::unexpected(refused("a program naming no usable loader"));
        loader.resize(loader.find('\0') == std::string::npos ? loader.size() : loader.find('\0'));
        if (loader.empty() || ::access(loader.c_str(), X_OK) != 0)
            return std::unexpected(refused(fmt::format("a program for the loader {}, which this system does not have",
                loader.empty() ? std::string("(none)") : loader)));
        return {};
    }
    return {};
}

}

Result<void> check_elf_runs_here(int fd, std::string_view shown_name)
{
    char head[sizeof(Elf64_Ehdr)] = {};
    std::size_t got = 0;
    while (got < sizeof head) {
        auto const n = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(from_errno(fmt::format("read {}", shown_name), errno));
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    auto checked = check_elf_runs_here(std::span<char const>(head, got));
    if (checked && got >= sizeof(Header)) {
        Header header {};
        std::memcpy(&header, head, sizeof header);
        checked = check_loader(fd, header, shown_name);
    }
    if (!checked)
        checked.error().message = fmt::format("{} is {}", shown_name, checked.error().message);
    return checked;
}

Result<void> check_elf_runs_here(std::filesystem::path const& file)
{
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return std::unexpected(from_errno(file.string(), errno));
    return check_elf_runs_here(fd.get(), file.string());
}

}
